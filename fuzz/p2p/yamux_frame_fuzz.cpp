/*
 * Feeds each libFuzzer input to the yamux header decoder entry.
 */
#include "decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zevo::p2p::fuzz::yamux_frame(zevo::p2p::ByteView(data, size));
    return 0;
}
