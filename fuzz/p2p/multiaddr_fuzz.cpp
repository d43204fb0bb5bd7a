/*
 * Feeds each libFuzzer input to the multiaddr decoder entry.
 */
#include "decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zevo::p2p::fuzz::multiaddr(zevo::p2p::ByteView(data, size));
    return 0;
}
