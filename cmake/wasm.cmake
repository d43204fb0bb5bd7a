# WebAssembly sandbox: wabt's static library (text parser, validator,
# interpreter). Its interpreter headers need C++17, so the one file that
# includes them is compiled in that mode.
find_library(ZEVO_WABT_LIB NAMES libwabt.a wabt)
find_path(ZEVO_WABT_INCLUDE wabt/interp/interp.h)
set(ZEVO_WASM_ENGINE_SOURCE "${CMAKE_SOURCE_DIR}/src/builder/wasm_engine.cpp")
if(ZEVO_WABT_LIB AND ZEVO_WABT_INCLUDE)
  set_source_files_properties("${ZEVO_WASM_ENGINE_SOURCE}" PROPERTIES
    COMPILE_OPTIONS "-std=c++17" COMPILE_DEFINITIONS "ZEVO_HAVE_WABT=1")
  target_link_libraries(zevo_reader PUBLIC "${ZEVO_WABT_LIB}")
else()
  set_source_files_properties("${ZEVO_WASM_ENGINE_SOURCE}" PROPERTIES COMPILE_OPTIONS "-std=c++17")
  message(WARNING "wabt not found: the WebAssembly sandbox answers that it is not built in (run scripts/install-deps.sh)")
endif()
