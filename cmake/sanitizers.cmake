# ZEVO_SANITIZE=ON builds every target (library, programs, tests, bundled C
# sources) with AddressSanitizer and UndefinedBehaviorSanitizer. Run the tests
# with e.g. UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1.
option(ZEVO_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(ZEVO_SANITIZE)
  # The flag variables apply to every target of this directory (whatever its
  # position in the file) and to the subdirectories added after this point.
  set(ZEVO_SANITIZE_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer")
  string(APPEND CMAKE_C_FLAGS " ${ZEVO_SANITIZE_FLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${ZEVO_SANITIZE_FLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=address,undefined")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -fsanitize=address,undefined")
  message(STATUS "ZEVO_SANITIZE: building with AddressSanitizer and UndefinedBehaviorSanitizer")
endif()
