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

# libFuzzer targets for the wire decoders. The codecs they exercise have no
# coroutine code, so they are built straight with clang++ (whatever compiler
# builds the rest) and each gets a short CTest run.
if(ZEVO_BUILD_FUZZ)
  find_program(ZEVO_CLANGXX NAMES clang++ clang++-14)
  if(NOT ZEVO_CLANGXX)
    message(WARNING "ZEVO_BUILD_FUZZ: clang++ not found, p2p fuzz targets skipped")
  else()
    set(ZEVO_P2P_CODEC_SOURCES
      ${CMAKE_SOURCE_DIR}/src/p2p/encoding.cpp ${CMAKE_SOURCE_DIR}/src/p2p/identity.cpp
      ${CMAKE_SOURCE_DIR}/src/p2p/multiaddr.cpp ${CMAKE_SOURCE_DIR}/src/p2p/codec.cpp
      ${ZEVO_P2P_PROTO_OUT}/keys.pb.cc ${ZEVO_P2P_PROTO_OUT}/noise.pb.cc)
    file(GLOB ZEVO_P2P_FUZZERS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/p2p/*_fuzz.cpp")
    set(ZEVO_P2P_FUZZ_BINARIES "")
    foreach(src ${ZEVO_P2P_FUZZERS})
      get_filename_component(name ${src} NAME_WE)
      set(bin ${CMAKE_BINARY_DIR}/fuzz/p2p_${name})
      add_custom_command(OUTPUT ${bin}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
        COMMAND ${ZEVO_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address -DASIO_STANDALONE
          -DASIO_DISABLE_STD_ALIGNED_ALLOC
          -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_BINARY_DIR}/generated -I${CMAKE_SOURCE_DIR}/fuzz/p2p
          ${src} ${ZEVO_P2P_CODEC_SOURCES} -lsodium -lprotobuf -lpthread -o ${bin}
        DEPENDS ${src} ${ZEVO_P2P_CODEC_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/p2p/decoders.hpp
        COMMENT "libFuzzer target p2p_${name}" VERBATIM)
      list(APPEND ZEVO_P2P_FUZZ_BINARIES ${bin})
      if(ZEVO_BUILD_TESTS)
        add_test(NAME p2p_fuzz_${name} COMMAND ${bin} -max_total_time=10 -rss_limit_mb=1024)
      endif()
    endforeach()
    add_custom_target(p2p_fuzzers ALL DEPENDS ${ZEVO_P2P_FUZZ_BINARIES})
  endif()
endif()
