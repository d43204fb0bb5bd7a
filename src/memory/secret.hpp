#pragma once
// Fixed-size secret bytes that are wiped when they go away.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zevo::memory {

template <std::size_t N>
struct SecretBytes {
    std::array<std::uint8_t, N> bytes{};

    SecretBytes() = default;
    SecretBytes(const SecretBytes& other) : bytes(other.bytes) {}
    SecretBytes& operator=(const SecretBytes& other) {
        bytes = other.bytes;
        return *this;
    }
    ~SecretBytes() { sodium_memzero(bytes.data(), N); }

    std::span<const std::uint8_t, N> view() const { return std::span<const std::uint8_t, N>(bytes); }
    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
};

// A 32-byte record key.
using RecordKey = SecretBytes<32>;
// Key file A's 64 bytes followed by key file B's 64 bytes.
using UsbKeyMaterial = SecretBytes<128>;

}  // namespace zevo::memory
