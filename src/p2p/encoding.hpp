#pragma once
// Byte-level encodings shared by the peer-to-peer stack: unsigned varints,
// base58btc text and multihashes.
#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zevo::p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string to_string(ByteView bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

// Leaves new elements uninitialised on resize: for buffers that are filled
// right after they grow (bulk data would otherwise be zeroed first).
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};
using BulkBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Unsigned LEB128 as used by multiformats (at most 9 bytes, minimal form).
void varint_append(Bytes& out, std::uint64_t value);
Bytes varint_encode(std::uint64_t value);

struct VarintRead {
    std::uint64_t value = 0;
    std::size_t length = 0;  // bytes consumed
};
enum class VarintStatus { Ok, NeedMore, Invalid };
// Decodes one varint at the start of `in`. NeedMore when `in` ends inside it;
// Invalid when it is longer than 9 bytes or not minimal.
VarintStatus varint_decode(ByteView in, VarintRead& out);

std::string base58_encode(ByteView bytes);
std::optional<Bytes> base58_decode(std::string_view text);

// Multihash codes used here.
inline constexpr std::uint64_t MULTIHASH_IDENTITY = 0x00;
inline constexpr std::uint64_t MULTIHASH_SHA2_256 = 0x12;

struct Multihash {
    std::uint64_t code = 0;
    Bytes digest;
};
Bytes multihash_encode(std::uint64_t code, ByteView digest);
Result<Multihash> multihash_decode(ByteView bytes);

Bytes sha256(ByteView data);

}  // namespace zevo::p2p
