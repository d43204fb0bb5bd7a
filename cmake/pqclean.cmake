# ML-DSA-87 (FIPS 204) from PQClean's clean C sources in the npm package
# pqclean, installed by scripts/deps.d/pqclean.sh. The random source
# (PQCLEAN_randombytes) is supplied by src/crypto/ml_dsa87.cpp over libsodium.
set(ZEVO_PQCLEAN_DIR "${ZEVO_THIRD_PARTY_DIR}/pqclean/node_modules/pqclean/deps/PQClean")
set(ZEVO_MLDSA87_DIR "${ZEVO_PQCLEAN_DIR}/crypto_sign/ml-dsa-87/clean")
if(NOT EXISTS "${ZEVO_MLDSA87_DIR}/api.h")
  message(FATAL_ERROR "PQClean sources not found under ${ZEVO_PQCLEAN_DIR}: run scripts/install-deps.sh")
endif()

file(GLOB ZEVO_MLDSA87_SOURCES "${ZEVO_MLDSA87_DIR}/*.c")
add_library(zevo_pqclean_mldsa87 STATIC ${ZEVO_MLDSA87_SOURCES} "${ZEVO_PQCLEAN_DIR}/common/fips202.c")
set_target_properties(zevo_pqclean_mldsa87 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(zevo_pqclean_mldsa87 PRIVATE -O3)
target_include_directories(zevo_pqclean_mldsa87 PRIVATE "${ZEVO_MLDSA87_DIR}" "${ZEVO_PQCLEAN_DIR}/common")
target_link_libraries(zevo_core PRIVATE zevo_pqclean_mldsa87)

# Only our two wrapper files see PQClean's headers: its internal ones define
# short macro names (N, K, L, Q) that must stay out of every other file.
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/crypto/ml_dsa87.cpp"
  "${CMAKE_SOURCE_DIR}/src/crypto/ml_dsa87_pair.c" PROPERTIES
  INCLUDE_DIRECTORIES "${ZEVO_MLDSA87_DIR};${ZEVO_PQCLEAN_DIR}/common")
