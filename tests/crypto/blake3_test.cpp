/*
 * Compares the BLAKE3 code with known digests for plain, keyed and extended output. One table
 * drives both the in-memory and the file tests: a length is turned into input bytes by a fixed
 * pattern, hashed, and compared as lowercase hex. The same input also goes through the incremental
 * hasher in uneven pieces, which must agree with the one-shot calls. The remaining checks cover
 * reset, copying a hasher and a file that does not exist.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "support/temp_home.hpp"

namespace zevo::crypto {
namespace {

// Inputs follow the official test-vector pattern: byte i is i % 251.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // 251 is prime, so the pattern never lines up with the 64-byte blocks or 1024-byte chunks of
    // BLAKE3: byte 1024 is 20, not 0. Blocks or chunks taken in the wrong order therefore change
    // the digest.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

std::string hex(std::span<const std::uint8_t> b) {
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

struct Vector {
    // The lengths sit on chunk edges: 1024 fills one chunk, 1025 is the first to need a second
    // chunk and a parent node, 8193 is eight chunks and one byte, and 102400 is exactly 100
    // chunks.
    std::size_t len;
    const char* hash;
    const char* keyed;
    const char* xof_tail;  // bytes 32..39 of the extended output
};

// Known answers (the official vectors; the same values b3sum prints).
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26", "e00f03e7b69af26b"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b", "c3a6cb8bf623e20c"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4", "1cf8107265ecdaf8"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69", "f4c4a22b4b399155"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5", "b2282aa69be08935"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7", "e01c59dab908c04c"},
};

// Exactly 32 characters, which the copy in test_key relies on: a longer text would run past the
// array, a shorter one would leave zero bytes at the end of the key.
const std::string kKeyText = "whats the Elvish word for friend";

std::array<std::uint8_t, 32> test_key() {
    std::array<std::uint8_t, 32> k{};
    std::copy(kKeyText.begin(), kKeyText.end(), k.begin());
    return k;
}

TEST(Blake3, KnownAnswersOneShotAndIncremental) {
    const auto key = test_key();
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.len);
        const auto input = pattern(v.len);
        EXPECT_EQ(hex(blake3_hash(input)), v.hash);
        EXPECT_EQ(hex(blake3_keyed_hash(key, input)), v.keyed);
        std::array<std::uint8_t, 32> secret{};
        blake3_keyed_hash_secret(key, input, secret);
        EXPECT_EQ(hex(secret), v.keyed);

        // Fed in uneven pieces, the result is the same.
        Blake3Hasher h;
        Blake3Hasher hk = Blake3Hasher::keyed(key);
        // Pieces grow as 1, 10, 37, 118, 361, 1090, so they start at 0, 1, 11, 48, 166, 527 and
        // cut across block and chunk edges. The last piece is clipped to what is left. For length
        // 0 the loop does not run, and an untouched hasher must give the digest of empty input.
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 + 7) {
            std::span<const std::uint8_t> piece(input.data() + at, std::min(step, input.size() - at));
            h.update(piece);
            hk.update(piece);
        }
        EXPECT_EQ(hex(h.finalize()), v.hash);
        EXPECT_EQ(hex(hk.finalize()), v.keyed);

        std::vector<std::uint8_t> xof(40);
        // Finalizing a second time on the same hasher shows that the first call did not consume
        // its state. The first 32 of the 40 bytes must equal the normal digest.
        h.finalize(xof);
        EXPECT_EQ(hex(xof), std::string(v.hash) + v.xof_tail);
    }
}

TEST(Blake3, TextOverloadAndReset) {
    EXPECT_EQ(hex(blake3_hash(std::string_view("abc"))),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    auto hk = Blake3Hasher::keyed(test_key());
    hk.update("something else");
    hk.reset();  // keeps the key
    EXPECT_EQ(hex(hk.finalize()), kVectors[0].keyed);
    Blake3Hasher copy = hk;
    copy.update(pattern(1));
    EXPECT_EQ(hex(copy.finalize()), kVectors[1].keyed);
    // Feeding the copy must leave the source alone: hk still stands at empty input after copy has
    // taken one byte.
    EXPECT_EQ(hex(hk.finalize()), kVectors[0].keyed);
}

TEST(Blake3, FilesHashLikeTheirBytes) {
    zevo::testing::TempHome home;
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.len);
        const auto path = home.path() / ("input-" + std::to_string(v.len));
        const auto input = pattern(v.len);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is hashed.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                     static_cast<std::streamsize>(input.size()));
        auto digest = blake3_hash_file(path);
        ASSERT_TRUE(digest.ok()) << digest.error();
        EXPECT_EQ(hex(*digest), v.hash);
    }
    auto missing = blake3_hash_file(home.path() / "no-such-file");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("no-such-file"), std::string::npos);
}

}  // namespace
}  // namespace zevo::crypto
