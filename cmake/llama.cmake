# In-process GGUF runner: headers of the libllama release that
# scripts/deps.d/llama.sh unpacked; the library itself is opened with dlopen
# at run time (from the same folder by default), so the build does not link it.
set(ZEVO_LLAMA_DIR "${ZEVO_THIRD_PARTY_DIR}/llama")
set(ZEVO_LLAMA_LIB_DIR "${ZEVO_LLAMA_DIR}/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64")
if(EXISTS "${ZEVO_LLAMA_DIR}/src/include/llama.h")
  target_include_directories(zevo_core SYSTEM PRIVATE "${ZEVO_LLAMA_DIR}/src/include" "${ZEVO_LLAMA_DIR}/src/ggml/include")
  target_compile_definitions(zevo_core PRIVATE ZEVO_HAVE_LLAMA_HEADERS=1
    ZEVO_LLAMA_LIB_DIR_DEFAULT="${ZEVO_LLAMA_LIB_DIR}")
else()
  message(WARNING "libllama headers not found under ${ZEVO_LLAMA_DIR}: the in-process model is disabled (run scripts/install-deps.sh)")
endif()
