#pragma once
// BLAKE3 hashing: plain and keyed one-shot hashes and an incremental hasher
// with extendable output.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace zevo::crypto {

inline constexpr std::size_t BLAKE3_KEY_BYTES = 32;
inline constexpr std::size_t BLAKE3_DIGEST_BYTES = 32;

using Blake3Digest = std::array<std::uint8_t, BLAKE3_DIGEST_BYTES>;
using Blake3KeyView = std::span<const std::uint8_t, BLAKE3_KEY_BYTES>;

Blake3Digest blake3_hash(std::span<const std::uint8_t> data);
Blake3Digest blake3_hash(std::string_view data);
Blake3Digest blake3_keyed_hash(Blake3KeyView key, std::span<const std::uint8_t> data);
Blake3Digest blake3_keyed_hash(Blake3KeyView key, std::string_view data);
// The keyed hash of secret input, or one whose result is a secret: written
// into `out`, never returned by value; the hash state is wiped, and so is the
// stack below this call, where the hash code leaves copies of the last input
// block and of the result.
void blake3_keyed_hash_secret(Blake3KeyView key, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t, BLAKE3_DIGEST_BYTES> out);
// The plain hash of a file's bytes. The file is mapped and handed to the
// hasher whole (the SIMD back ends hash many chunks at once only when given
// long runs); a file that cannot be mapped is read in large pieces.
Result<Blake3Digest> blake3_hash_file(const std::filesystem::path& path);

class Blake3Hasher {
public:
    Blake3Hasher();                                   // plain hash
    static Blake3Hasher keyed(Blake3KeyView key);     // keyed hash
    ~Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&);
    Blake3Hasher& operator=(const Blake3Hasher&);

    Blake3Hasher& update(std::span<const std::uint8_t> data);
    Blake3Hasher& update(std::string_view data);
    // The hash of everything so far; the hasher may take more input afterwards.
    Blake3Digest finalize() const;
    // Extendable output: fills `out` with as many bytes as it holds.
    void finalize(std::span<std::uint8_t> out) const;
    // Back to the empty input, keeping the key.
    void reset();

private:
    alignas(8) unsigned char state_[2048];
};

}  // namespace zevo::crypto
