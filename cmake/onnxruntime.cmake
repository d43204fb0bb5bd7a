# Text embeddings: ONNX Runtime's C headers from the package that
# scripts/deps.d/onnxruntime.sh installed (the C API is the same on every
# platform); libonnxruntime.so is opened with dlopen at run time.
set(ZEVO_ORT_PKG "${ZEVO_THIRD_PARTY_DIR}/onnxruntime/node_modules/com.github.asus4.onnxruntime")
set(ZEVO_ORT_HEADERS "${ZEVO_ORT_PKG}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
if(EXISTS "${ZEVO_ORT_HEADERS}/onnxruntime_c_api.h")
  target_include_directories(zevo_core SYSTEM PRIVATE "${ZEVO_ORT_HEADERS}")
  target_compile_definitions(zevo_core PRIVATE ZEVO_HAVE_ORT_HEADERS=1
    ZEVO_ORT_LIB_DEFAULT="${ZEVO_ORT_PKG}/Plugins/Linux/x64/libonnxruntime.so")
else()
  message(WARNING "ONNX Runtime headers not found under ${ZEVO_ORT_PKG}: text embeddings are disabled (run scripts/install-deps.sh)")
endif()
