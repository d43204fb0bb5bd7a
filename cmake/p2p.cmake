# The peer-to-peer stack's wire messages: .proto files compiled with the
# system protoc into the build tree and added to zevo_core.
find_program(ZEVO_PROTOC protoc REQUIRED)
file(GLOB ZEVO_P2P_PROTOS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/p2p/proto/*.proto")
set(ZEVO_P2P_PROTO_OUT "${CMAKE_BINARY_DIR}/generated/p2p/proto")
file(MAKE_DIRECTORY "${ZEVO_P2P_PROTO_OUT}")
set(ZEVO_P2P_PROTO_SOURCES "")
foreach(proto ${ZEVO_P2P_PROTOS})
  get_filename_component(stem ${proto} NAME_WE)
  set(cc "${ZEVO_P2P_PROTO_OUT}/${stem}.pb.cc")
  set(hh "${ZEVO_P2P_PROTO_OUT}/${stem}.pb.h")
  add_custom_command(
    OUTPUT "${cc}" "${hh}"
    COMMAND ${ZEVO_PROTOC} --cpp_out=${ZEVO_P2P_PROTO_OUT} -I${CMAKE_SOURCE_DIR}/src/p2p/proto ${proto}
    DEPENDS ${proto}
    COMMENT "protoc ${stem}.proto"
    VERBATIM)
  list(APPEND ZEVO_P2P_PROTO_SOURCES "${cc}")
endforeach()
target_sources(zevo_core PRIVATE ${ZEVO_P2P_PROTO_SOURCES})

# Fuzz targets for the wire decoders (clang + libFuzzer only).
if(ZEVO_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zevo_core PRIVATE -fsanitize=fuzzer-no-link)
  file(GLOB ZEVO_P2P_FUZZERS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/p2p/*_fuzz.cpp")
  foreach(src ${ZEVO_P2P_FUZZERS})
    get_filename_component(name ${src} NAME_WE)
    add_executable(p2p_${name} ${src})
    target_compile_options(p2p_${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(p2p_${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(p2p_${name} PRIVATE zevo_core)
    if(ZEVO_BUILD_TESTS)
      add_test(NAME p2p_fuzz_${name} COMMAND p2p_${name} -max_total_time=10 -rss_limit_mb=1024)
    endif()
  endforeach()
endif()
