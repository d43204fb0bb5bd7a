/*
 * Feeds each libFuzzer input to the Noise handshake payload decoder.
 */
#include "decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zevo::p2p::fuzz::noise_payload(zevo::p2p::ByteView(data, size));
    return 0;
}
