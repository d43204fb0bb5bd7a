/*
 * Tests sealing bytes under a 32-byte key together with a label that is authenticated but has to
 * be supplied again to open. An envelope is a fixed overhead plus the length of the text, and
 * opening checks its size before it tries to decrypt. Too short an envelope is a format error; a
 * wrong key, a wrong label or changed bytes all give one and the same decrypt error, so the text
 * does not tell which of them was wrong.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/seal.hpp"

namespace zevo::crypto {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> k{};
    k.fill(fill);
    return k;
}

TEST(Seal, RoundTripsWithFreshNonces) {
    const auto key = key_of(7);
    const std::string plain = "sakladığım not: merhaba";
    auto a = seal_with_key(key, bytes_of(plain), bytes_of("label-v1"));
    auto b = seal_with_key(key, bytes_of(plain), bytes_of("label-v1"));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), SEAL_OVERHEAD_BYTES + plain.size());
    // Key, text and label are equal, so only a fresh nonce can make the two envelopes differ.
    EXPECT_NE(*a, *b);
    for (const auto* env : {&*a, &*b}) {
        auto opened = open_with_key(key, *env, bytes_of("label-v1"));
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
    }
}

TEST(Seal, EmptyPlaintextGivesFortyBytes) {
    const auto key = key_of(1);
    auto env = seal_with_key(key, {}, {});
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->size(), 40u);
    auto opened = open_with_key(key, *env, {});
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->empty());
}

TEST(Seal, RefusesShortEnvelopeBeforeDecrypting) {
    const auto key = key_of(1);
    // 39 is one byte below the 40 that an empty text produces, the smallest envelope that can be
    // opened.
    for (std::size_t n : {0u, 1u, 24u, 39u}) {
        Bytes env(n, 0);
        auto r = open_with_key(key, env, {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CryptoErrorKind::InvalidFormat);
        EXPECT_EQ(r.error().display(), "Invalid format: envelope too short");
    }
}

TEST(Seal, WrongKeyLabelOrAlteredBytesFailAuthentication) {
    const auto key = key_of(3);
    auto env = seal_with_key(key, bytes_of("secret text"), bytes_of("v2-label-15byte"));
    ASSERT_TRUE(env.ok());

    auto expect_decrypt_error = [](const CryptoResult<Bytes>& r) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CryptoErrorKind::Decrypt);
        EXPECT_EQ(r.error().display(), "Decrypt error: aead::Error");
    };
    expect_decrypt_error(open_with_key(key_of(4), *env, bytes_of("v2-label-15byte")));
    expect_decrypt_error(open_with_key(key, *env, bytes_of("v1-label-11")));
    expect_decrypt_error(open_with_key(key, *env, {}));
    // Covers the whole envelope, here 40 + 11 = 51 bytes, so no position can be changed unnoticed.
    for (std::size_t i = 0; i < env->size(); ++i) {
        Bytes altered = *env;
        altered[i] ^= 0x01;
        expect_decrypt_error(open_with_key(key, altered, bytes_of("v2-label-15byte")));
    }
    // At 50 bytes this is still above the minimum of 40, so it fails authentication and not the
    // size check.
    Bytes shortened(env->begin(), env->end() - 1);
    expect_decrypt_error(open_with_key(key, shortened, bytes_of("v2-label-15byte")));
}

TEST(Seal, ConvertsToProjectResult) {
    auto r = open_with_key(key_of(0), Bytes(10), {});
    // The conversion drops the error kind and keeps the display text as a plain string, prefix
    // included.
    auto plain = std::move(r).to_result();
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "Invalid format: envelope too short");
}

}  // namespace
}  // namespace zevo::crypto
