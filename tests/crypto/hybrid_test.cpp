/*
 * Tests signatures that pair Ed25519 with ML-DSA-87, where both parts must verify. Identities,
 * public keys and signatures are turned into length-prefixed bytes, then those bytes are cut,
 * given wrong lengths or mixed between two signers, and read back. The checks pin the error kind
 * and the start of its text, so they also fix the order in which the readers and the verifier test
 * things. Two identities are generated once for the suite and shared, so tests damage copies and
 * leave the originals alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/hybrid.hpp"

namespace zevo::crypto {
namespace {

// Writes big-endian, the byte order of the length fields: 4897 is 0x1321 and becomes 00 00 13 21.
// The caller must make sure that four bytes exist from at onwards.
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// Matches only the start of the detail, so text after a prefix such as "ed verify: " is free to
// vary. The ASSERT leaves this helper alone; the calling test carries on with its next case.
template <class T>
void expect_error(const CryptoResult<T>& r, CryptoErrorKind kind, const std::string& detail_start) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().detail.rfind(detail_start, 0), 0u) << r.error().display();
}

class Hybrid : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        alice = new SignerIdentity(SignerIdentity::generate());
        bob = new SignerIdentity(SignerIdentity::generate());
    }
    static void TearDownTestSuite() {
        delete alice;
        delete bob;
    }
    static SignerIdentity* alice;
    static SignerIdentity* bob;
};
SignerIdentity* Hybrid::alice = nullptr;
SignerIdentity* Hybrid::bob = nullptr;

TEST_F(Hybrid, ByteFormsHaveTheirSizesAndRoundTrip) {
    const auto sig = alice->sign(bytes_of("A"));
    // The sizes follow from the layouts. Public key: 32 + 4 + 2592 = 2628. Signature: 64 + 4 +
    // 4627 = 4695. Secret: 32 + 4 + 2592 + 4 + 4896 = 7528. The fours are length fields.
    EXPECT_EQ(alice->public_key().to_bytes().size(), 2628u);
    EXPECT_EQ(sig.to_bytes().size(), 4695u);
    EXPECT_EQ(alice->serialize_secret().size(), 7528u);
    EXPECT_NE(alice->public_key(), bob->public_key());

    Bytes pk_bytes = alice->public_key().to_bytes();
    Bytes sig_bytes = sig.to_bytes();
    Bytes secret = alice->serialize_secret();
    for (Bytes* b : {&pk_bytes, &sig_bytes, &secret}) b->insert(b->end(), {1, 2, 3});  // ignored

    auto pk = SignerPublicKey::from_bytes(pk_bytes);
    auto sig2 = HybridSignature::from_bytes(sig_bytes);
    auto id = SignerIdentity::deserialize_secret(secret);
    ASSERT_TRUE(pk.ok() && sig2.ok() && id.ok());
    EXPECT_EQ(*pk, alice->public_key());
    EXPECT_EQ(*sig2, sig);
    EXPECT_EQ(id->public_key().to_bytes(), alice->public_key().to_bytes());
    EXPECT_TRUE(hsign::verify(*pk, bytes_of("A"), *sig2).ok());
    EXPECT_TRUE(hsign::verify(alice->public_key(), bytes_of("B"), id->sign(bytes_of("B"))).ok());
    EXPECT_EQ(id->serialize_secret(), alice->serialize_secret());
}

TEST_F(Hybrid, EveryTruncationIsRefusedWithItsText) {
    const Bytes pk = alice->public_key().to_bytes();
    const Bytes sig = alice->sign(bytes_of("m")).to_bytes();
    const Bytes secret = alice->serialize_secret();
    const auto IF = CryptoErrorKind::InvalidFormat;
    // The first 36 bytes are the Ed25519 key and the length field. From 36 on the field can be
    // read, but it promises 2592 bytes that are not all there, so the error text changes.
    for (std::size_t len = 0; len < pk.size(); ++len) {
        SCOPED_TRACE(len);
        expect_error(SignerPublicKey::from_bytes(ByteView(pk).first(len)), IF,
                     len < 36 ? "signer pubkey too short" : "signer pubkey pq truncated");
    }
    for (std::size_t len = 0; len < sig.size(); ++len) {
        SCOPED_TRACE(len);
        expect_error(HybridSignature::from_bytes(ByteView(sig).first(len)), IF,
                     len < 68 ? "hsig header" : "hsig pq truncated");
    }
    // There are two length fields here, so three texts. 2592 + 40 is 36 + 2592 + 4, the end of the
    // second field: a cut at 2631 still counts as a truncated public key, a cut at 2632 as a
    // truncated secret key.
    for (std::size_t len = 0; len < secret.size(); ++len) {
        SCOPED_TRACE(len);
        expect_error(SignerIdentity::deserialize_secret(ByteView(secret).first(len)), IF,
                     len < 36 ? "signer secret too short" : len < 2592 + 40 ? "pq pk truncated" : "pq sk truncated");
    }
}

TEST_F(Hybrid, OverlongLengthFieldsAreRefused) {
    const Bytes pk = alice->public_key().to_bytes();
    const Bytes sig = alice->sign(bytes_of("m")).to_bytes();
    const Bytes secret = alice->serialize_secret();
    enum Form { Pk, Sig, Secret };
    struct Case {
        Form form;
        std::size_t field_at;
        std::uint32_t value;
        const char* detail;
    };
    // 0xFFFFFFFF would wrap to 35 if 36 were added in 32 bits, and so slip past a naive bounds
    // check. 7528 - 39 is 7489: of the 7492 bytes after the header it leaves 3, one too few for
    // the second length field. With 2593 that field is read one byte late, as 00 13 20 and a key
    // byte, which is over a million. 4895 fits in the input, so it gets past the bounds check and
    // fails on the exact key length instead.
    const Case cases[] = {
        {Pk, 32, 2593, "signer pubkey pq truncated"},
        {Pk, 32, 0x80000000u, "signer pubkey pq truncated"},
        {Pk, 32, 0xFFFFFFFFu, "signer pubkey pq truncated"},
        {Sig, 64, 4628, "hsig pq truncated"},
        {Sig, 64, 0xFFFFFFFFu, "hsig pq truncated"},
        {Secret, 32, 7528 - 39, "pq pk truncated"},
        {Secret, 32, 0xFFFFFFFFu, "pq pk truncated"},
        {Secret, 32, 2593, "pq sk truncated"},  // m is then read from the wrong place
        {Secret, 36 + 2592, 4897, "pq sk truncated"},
        {Secret, 36 + 2592, 0xFFFFFFFFu, "pq sk truncated"},
        {Secret, 36 + 2592, 4895, "pq sk parse: invalid length: expected 4896 bytes, got 4895"},
        {Secret, 36 + 2592, 0, "pq sk parse: invalid length: expected 4896 bytes, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.form) + "/" + std::to_string(c.value));
        Bytes b = c.form == Pk ? pk : c.form == Sig ? sig : secret;
        set_u32(b, c.field_at, c.value);
        const auto IF = CryptoErrorKind::InvalidFormat;
        if (c.form == Pk) expect_error(SignerPublicKey::from_bytes(b), IF, c.detail);
        if (c.form == Sig) expect_error(HybridSignature::from_bytes(b), IF, c.detail);
        if (c.form == Secret) expect_error(SignerIdentity::deserialize_secret(b), IF, c.detail);
    }
}

TEST_F(Hybrid, SecretFormIsCheckedAgainstItsPublicKey) {
    const auto IF = CryptoErrorKind::InvalidFormat;
    const Bytes a = alice->serialize_secret();
    const Bytes b = bob->serialize_secret();

    // Alice's seed and ML-DSA secret key with Bob's ML-DSA public key.
    Bytes mixed = a;
    // Both public keys are 2592 bytes, so the layout stays valid and only the comparison with the
    // secret key can notice the swap.
    std::copy(b.begin() + 36, b.begin() + 36 + 2592, mixed.begin() + 36);
    expect_error(SignerIdentity::deserialize_secret(mixed), IF, "pq sk mismatch");

    // A public key of another length, with a secret key that is otherwise fine.
    Bytes shorter(a.begin(), a.begin() + 32);
    // The field says 4 and four bytes follow, so nothing is truncated and the reader gets as far
    // as comparing the keys.
    shorter.insert(shorter.end(), {0, 0, 0, 4, 9, 9, 9, 9});
    shorter.insert(shorter.end(), a.begin() + 36 + 2592, a.end());
    expect_error(SignerIdentity::deserialize_secret(shorter), IF, "pq sk mismatch");

    // A secret key whose parts do not fit together.
    Bytes broken = a;
    // The secret key starts at 36 + 2592 + 4, and tr fills its bytes 64 to 127, so offset 100
    // falls inside it.
    broken[36 + 2592 + 4 + 100] ^= 0x04;  // inside tr, the hash of the public key
    expect_error(SignerIdentity::deserialize_secret(broken), IF, "pq sk parse: ");

    // A secret key of the wrong length, with all of it present.
    Bytes longer = a;
    set_u32(longer, 36 + 2592, 4897);
    // Without this extra byte the same length, 4897, is reported as truncated; with it the data is
    // complete and the length check of the key itself answers.
    longer.push_back(0);
    auto r = SignerIdentity::deserialize_secret(longer);
    expect_error(r, IF, "pq sk parse: ");
    EXPECT_EQ(r.error().display(), "Invalid format: pq sk parse: invalid length: expected 4896 bytes, got 4897");
}

TEST_F(Hybrid, VerificationNeedsBothParts) {
    const auto msg_a = bytes_of("message A");
    const HybridSignature sig = alice->sign(msg_a);
    const HybridSignature other = bob->sign(msg_a);
    ASSERT_TRUE(hsign::verify(alice->public_key(), msg_a, sig).ok());
    EXPECT_EQ(sig.ml_dsa.size(), 4627u);

    // Wrong message: reported at the Ed25519 step.
    auto r = hsign::verify(alice->public_key(), bytes_of("message B"), sig);
    expect_error(r, CryptoErrorKind::Decrypt, "ed verify: ");
    EXPECT_EQ(r.error().display().rfind("Decrypt error: ed verify: ", 0), 0u);

    // Correct Ed25519 part, foreign or altered ML-DSA part.
    HybridSignature mixed = sig;
    mixed.ml_dsa = other.ml_dsa;
    expect_error(hsign::verify(alice->public_key(), msg_a, mixed), CryptoErrorKind::Decrypt, "pq verify: ");
    HybridSignature altered = sig;
    // One flipped bit keeps the length at 4627, so the failure comes from verification and not
    // from the length check.
    altered.ml_dsa[2000] ^= 0x01;
    expect_error(hsign::verify(alice->public_key(), msg_a, altered), CryptoErrorKind::Decrypt, "pq verify: ");
    // Correct ML-DSA part, foreign Ed25519 part.
    HybridSignature ed_swapped = sig;
    ed_swapped.ed25519 = other.ed25519;
    expect_error(hsign::verify(alice->public_key(), msg_a, ed_swapped), CryptoErrorKind::Decrypt, "ed verify: ");

    // An empty ML-DSA part parses and fails at the ML-DSA step.
    Bytes only_ed(sig.ed25519.begin(), sig.ed25519.end());
    // 64 + 4 = 68 bytes is the shortest input the reader accepts: a zero length promises nothing
    // more.
    only_ed.insert(only_ed.end(), {0, 0, 0, 0});
    auto parsed = HybridSignature::from_bytes(only_ed);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->ml_dsa.empty());
    expect_error(hsign::verify(alice->public_key(), msg_a, *parsed), CryptoErrorKind::Decrypt, "pq verify: ");

    // A too-long ML-DSA part is a format error that names 4,627.
    HybridSignature too_long = sig;
    too_long.ml_dsa.push_back(0);
    auto tl = hsign::verify(alice->public_key(), msg_a, too_long);
    expect_error(tl, CryptoErrorKind::InvalidFormat, "pq sig parse: ");
    EXPECT_NE(tl.error().detail.find("4627"), std::string::npos);

    // Public keys: an ML-DSA key of another length parses but does not verify.
    Bytes pk_bytes = alice->public_key().to_bytes();
    pk_bytes.resize(36 + 100);
    // The field has to follow the resize to 36 + 100 bytes; left at 2592, it would make the reader
    // report truncation and verify would not be reached.
    set_u32(pk_bytes, 32, 100);
    auto odd_pk = SignerPublicKey::from_bytes(pk_bytes);
    ASSERT_TRUE(odd_pk.ok());
    expect_error(hsign::verify(*odd_pk, msg_a, sig), CryptoErrorKind::InvalidFormat, "pq pk: ");

    SignerPublicKey not_a_point = alice->public_key();
    // Read as a little-endian number without its sign bit, this is 2^255 - 1, which is above the
    // field prime 2^255 - 19 and so no canonical point encoding.
    not_a_point.ed25519.fill(0xFF);
    expect_error(hsign::verify(not_a_point, msg_a, sig), CryptoErrorKind::InvalidFormat, "ed pk: ");
}

TEST_F(Hybrid, OneIdentitySignsFromSeveralThreads) {
    std::vector<std::thread> threads;
    // Holds int because vector<bool> packs its elements into shared words, and threads writing
    // neighbouring flags would race. Here each thread writes only its own element, and the vector
    // is read after all joins.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string msg = "bundle " + std::to_string(t);
            const auto sig = alice->sign(bytes_of(msg));
            ok[t] = hsign::verify(alice->public_key(), bytes_of(msg), sig).ok() ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace zevo::crypto
