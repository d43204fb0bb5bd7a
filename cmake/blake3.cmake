# BLAKE3 from the official C sources unpacked by scripts/deps.d/blake3.sh.
file(GLOB ZEVO_BLAKE3_DIRS LIST_DIRECTORIES true
  "${ZEVO_THIRD_PARTY_DIR}/blake3/usr/share/cargo/registry/blake3-*/c")
list(SORT ZEVO_BLAKE3_DIRS)
list(LENGTH ZEVO_BLAKE3_DIRS ZEVO_BLAKE3_COUNT)
if(ZEVO_BLAKE3_COUNT EQUAL 0)
  message(FATAL_ERROR "BLAKE3 C sources not found under ${ZEVO_THIRD_PARTY_DIR}/blake3: run scripts/install-deps.sh")
endif()
list(GET ZEVO_BLAKE3_DIRS -1 ZEVO_BLAKE3_DIR)

set(ZEVO_BLAKE3_SOURCES
  "${ZEVO_BLAKE3_DIR}/blake3.c"
  "${ZEVO_BLAKE3_DIR}/blake3_dispatch.c"
  "${ZEVO_BLAKE3_DIR}/blake3_portable.c")
set(ZEVO_BLAKE3_DEFINES "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The hand-written assembly of each SIMD back end (faster than the intrinsics
  # versions); the dispatcher picks one for the CPU at run time.
  enable_language(ASM)
  foreach(isa sse2 sse41 avx2 avx512)
    list(APPEND ZEVO_BLAKE3_SOURCES "${ZEVO_BLAKE3_DIR}/blake3_${isa}_x86-64_unix.S")
  endforeach()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  # The intrinsics versions of each SIMD back end; the dispatcher picks one at run time.
  list(APPEND ZEVO_BLAKE3_SOURCES
    "${ZEVO_BLAKE3_DIR}/blake3_sse2.c" "${ZEVO_BLAKE3_DIR}/blake3_sse41.c"
    "${ZEVO_BLAKE3_DIR}/blake3_avx2.c" "${ZEVO_BLAKE3_DIR}/blake3_avx512.c")
  set_source_files_properties("${ZEVO_BLAKE3_DIR}/blake3_sse2.c" PROPERTIES COMPILE_OPTIONS "-msse2")
  set_source_files_properties("${ZEVO_BLAKE3_DIR}/blake3_sse41.c" PROPERTIES COMPILE_OPTIONS "-msse4.1")
  set_source_files_properties("${ZEVO_BLAKE3_DIR}/blake3_avx2.c" PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties("${ZEVO_BLAKE3_DIR}/blake3_avx512.c" PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND ZEVO_BLAKE3_SOURCES "${ZEVO_BLAKE3_DIR}/blake3_neon.c")
  list(APPEND ZEVO_BLAKE3_DEFINES BLAKE3_USE_NEON=1)
else()
  list(APPEND ZEVO_BLAKE3_DEFINES BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(zevo_blake3 STATIC ${ZEVO_BLAKE3_SOURCES})
set_target_properties(zevo_blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(zevo_blake3 PRIVATE ${ZEVO_BLAKE3_DEFINES})
target_compile_options(zevo_blake3 PRIVATE -O3)
target_include_directories(zevo_blake3 INTERFACE "${ZEVO_BLAKE3_DIR}")
target_link_libraries(zevo_core PRIVATE zevo_blake3)
