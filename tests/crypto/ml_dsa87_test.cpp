/*
 * Exercises ML-DSA-87 on its own: key generation, signing with an optional context, verification,
 * and rebuilding the public key from the secret one. Signing and rebuilding return an empty
 * optional when they refuse, verification returns false, and the secret key reader returns an
 * error with text. Seeded keys and fixed randomness make results repeatable, while the plain calls
 * must differ from run to run.
 */
#include <gtest/gtest.h>

#include "crypto/ml_dsa87.hpp"

namespace zevo::crypto::ml_dsa87 {
namespace {

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
    std::array<std::uint8_t, 32> a{};
    a.fill(v);
    return a;
}

TEST(MlDsa87, SignsAndVerifiesWithContext) {
    const KeyPair kp = generate();
    const auto msg = bytes_of("model manifest");
    auto sig = sign(kp.secret_key, msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(verify(kp.public_key, msg, *sig));
    EXPECT_FALSE(verify(kp.public_key, bytes_of("model manifesT"), *sig));
    EXPECT_FALSE(verify(kp.public_key, msg, *sig, bytes_of("ctx")));  // the context is signed too

    auto with_ctx = sign(kp.secret_key, msg, bytes_of("ctx"));
    ASSERT_TRUE(with_ctx.has_value());
    EXPECT_TRUE(verify(kp.public_key, msg, *with_ctx, bytes_of("ctx")));
    EXPECT_FALSE(verify(kp.public_key, msg, *with_ctx));

    // The standard allows a context of at most 255 bytes, as its length is stored in one byte; 256
    // is the first length to be refused.
    const Bytes long_ctx(256, 1);
    EXPECT_FALSE(sign(kp.secret_key, msg, long_ctx).has_value());

    // Wrong lengths are refused, not read past.
    EXPECT_FALSE(verify(ByteView(kp.public_key).first(PUBLIC_KEY_BYTES - 1), msg, *sig));
    EXPECT_FALSE(verify(kp.public_key, msg, ByteView(*sig).first(SIGNATURE_BYTES - 1)));
    Signature altered = *sig;
    altered[100] ^= 0x20;
    EXPECT_FALSE(verify(kp.public_key, msg, altered));
    EXPECT_FALSE(verify(generate().public_key, msg, *sig));
}

TEST(MlDsa87, SeededKeysAndFixedRandomnessAreDeterministic) {
    const KeyPair a = generate_from_seed(filled(9));
    const KeyPair b = generate_from_seed(filled(9));
    const KeyPair c = generate_from_seed(filled(10));
    EXPECT_EQ(a.public_key, b.public_key);
    EXPECT_EQ(a.secret_key.bytes, b.secret_key.bytes);
    EXPECT_NE(a.public_key, c.public_key);

    const auto msg = bytes_of("abc");
    // With key, message and randomness all fixed, the signature is fixed too. sign takes no such
    // value, so its two results for the same message must differ, yet both kinds come from the
    // same key.
    auto s1 = sign_with_randomness(a.secret_key, msg, filled(0));
    auto s2 = sign_with_randomness(a.secret_key, msg, filled(0));
    auto hedged1 = sign(a.secret_key, msg);
    auto hedged2 = sign(a.secret_key, msg);
    ASSERT_TRUE(s1 && s2 && hedged1 && hedged2);
    EXPECT_EQ(*s1, *s2);
    EXPECT_NE(*hedged1, *hedged2);
    EXPECT_TRUE(verify(a.public_key, msg, *s1));
    // Afterwards the system source is used again.
    EXPECT_NE(generate().public_key, generate().public_key);
}

TEST(MlDsa87, PublicKeyIsRecomputedFromSecretKey) {
    const KeyPair kp = generate();
    auto pk = public_key_of(kp.secret_key);
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(*pk, kp.public_key);

    // Offsets inside rho, tr, s1, s2 and t0: any change is caught. (Bytes 32..63,
    // the signing seed K, are bound to nothing public: any value signs validly.)
    for (std::size_t at : {0u, 70u, 130u, 200u, 700u, 1000u, 2000u, 4895u}) {
        SecretKey bad = kp.secret_key;
        bad.bytes[at] ^= 0x01;
        auto other = public_key_of(bad);
        // Either outcome counts as caught: the key is refused as inconsistent, or it yields a
        // public key that differs from the real one.
        EXPECT_TRUE(!other.has_value() || *other != kp.public_key) << "offset " << at;
    }
    SecretKey zeros;
    EXPECT_FALSE(public_key_of(zeros).has_value());
}

TEST(MlDsa87, SecretKeyReaderChecksLength) {
    const KeyPair kp = generate();
    auto ok = secret_key_from_bytes(kp.secret_key.bytes);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->bytes, kp.secret_key.bytes);
    auto short_key = secret_key_from_bytes(ByteView(kp.secret_key.bytes).first(100));
    ASSERT_FALSE(short_key.ok());
    EXPECT_EQ(short_key.error().detail, "invalid length: expected 4896 bytes, got 100");
}

}  // namespace
}  // namespace zevo::crypto::ml_dsa87
