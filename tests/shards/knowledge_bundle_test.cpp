#include "shards/knowledge_bundle.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "shards/key_files.hpp"
#include "support/temp_home.hpp"

namespace zevo::shards {
namespace {

namespace fs = std::filesystem;

// Identities are slow to make: one pair for the whole file.
const crypto::SignerIdentity& signer() {
    static const crypto::SignerIdentity id = crypto::SignerIdentity::generate();
    return id;
}
const crypto::SignerIdentity& stranger() {
    static const crypto::SignerIdentity id = crypto::SignerIdentity::generate();
    return id;
}

TEST(KnowledgeBundle, HashPrefixAndLayoutArePinned) {
    EXPECT_EQ(BUNDLE_HASH_PREFIX, "ZEVO-KBUNDLE-v01");
    std::string input = "ZEVO-KBUNDLE-v01";
    input += std::string("\x00\x00\x00\x01", 4);
    input += std::string("\x00\x00\x01\x8f\x00\x00\x00\x2a", 8);
    input += "|label|{\"k\":1}";
    const auto expected = crypto::blake3_hash(input);
    EXPECT_EQ(compute_content_hash("label", 0x0000018f0000002aull, R"({"k":1})"), expected);
}

TEST(KnowledgeBundle, ProducedBundleVerifiesAndTamperingIsCaughtInOrder) {
    const SignedKnowledgeBundle good = produce(signer(), "Zevo", R"({"skill":"x"})");
    EXPECT_EQ(good.version, 1u);
    EXPECT_EQ(good.content_hash_hex.size(), 64u);
    EXPECT_EQ(good.signature_hex.size(), 2u * crypto::HYBRID_SIGNATURE_BYTES);
    ASSERT_FALSE(verify(good, signer().public_key()).has_value());

    struct Row {
        const char* name;
        std::function<void(SignedKnowledgeBundle&)> change;
        std::string error;  // a prefix; empty: verifies
    };
    const Row rows[] = {
        {"payload byte", [](auto& b) { b.payload_json[2] ^= 1; }, "content hash mismatch"},
        {"label", [](auto& b) { b.source_label += "x"; }, "content hash mismatch"},
        {"time", [](auto& b) { b.created_at_ms += 1; }, "content hash mismatch"},
        {"version 2 first", [](auto& b) { b.version = 2; b.payload_json += "x"; }, "unsupported bundle version: 2"},
        {"upper-case hash", [](auto& b) { for (char& c : b.content_hash_hex) c = static_cast<char>(std::toupper(c)); }, ""},
        {"odd hash", [](auto& b) { b.content_hash_hex.pop_back(); }, "bad hex: content_hash: odd number of hex digits"},
        {"bad signature hex", [](auto& b) { b.signature_hex[0] = 'q'; }, "bad hex: signature: invalid hex character 'q' at position 0"},
        {"short signature", [](auto& b) { b.signature_hex.resize(20); }, "signature parse: Invalid format: hsig header"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SignedKnowledgeBundle b = good;
        r.change(b);
        auto err = verify(b, signer().public_key());
        if (r.error.empty()) {
            EXPECT_FALSE(err.has_value()) << err->display();
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_TRUE(err->display().starts_with(r.error)) << err->display();
        }
    }
    auto other = verify(good, stranger().public_key());
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->display().starts_with("signature verify failed: Decrypt error: ed verify: ")) << other->display();
}

TEST(KnowledgeBundle, SeparatorsInLabelAndPayloadAreHashedAsGiven) {
    const SignedKnowledgeBundle b = produce_at(signer(), "a|b", "c", 1000);
    EXPECT_EQ(b.source_label, "a|b");
    EXPECT_FALSE(verify(b, signer().public_key()).has_value());
    std::string input(BUNDLE_HASH_PREFIX);
    input += std::string("\x00\x00\x00\x01", 4);
    input += std::string("\x00\x00\x00\x00\x00\x00\x03\xe8", 8);
    input += "|a|b|c";
    EXPECT_EQ(compute_content_hash("a|b", 1000, "c"), crypto::blake3_hash(input));
    // The same bytes split another way hash alike; the signature covers the hash.
    EXPECT_EQ(compute_content_hash("a", 1000, "b|c"), crypto::blake3_hash(input));
    // Any text is carried as the payload, JSON or not.
    EXPECT_FALSE(verify(produce(signer(), "x", "not json {"), signer().public_key()).has_value());
}

TEST(KnowledgeBundle, EveryKeyIsAdmittedUntilTheOwnerListsSome) {
    testing::TempHome home;
    EXPECT_FALSE(bundle_key_admitted(stranger().public_key()).has_value());
    EXPECT_FALSE(bundle_key_admitted(signer().public_key()).has_value());

    fs::create_directories(home.zevo_dir());
    const fs::path list = home.zevo_dir() / "trusted_bundle_keys.txt";
    std::string fp = key_fingerprint(stranger().public_key());
    for (char& c : fp) c = static_cast<char>(std::toupper(c));
    std::ofstream(list) << "# friends\n" << fp << " alice\n";
    fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(bundle_key_admitted(stranger().public_key()).has_value());
    auto refused = bundle_key_admitted(signer().public_key());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->display(), "untrusted signer: " + key_fingerprint(signer().public_key()));
    // A list that others could have written admits nobody.
    fs::permissions(list, fs::perms::group_write, fs::perm_options::add);
    EXPECT_TRUE(bundle_key_admitted(stranger().public_key()).has_value());
}

TEST(KnowledgeBundle, JsonRoundTripAndStrictReader) {
    const SignedKnowledgeBundle b = produce_at(signer(), "Zevo", "{}", 42);
    const std::string text = to_json(b).dump();
    EXPECT_TRUE(text.starts_with(R"({"version":1,"source_label":"Zevo","created_at_ms":42,"payload_json":"{}","content_hash_hex":")"));
    auto back = bundle_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_FALSE(verify(*back, signer().public_key()).has_value());
    auto missing = bundle_from_json(R"({"version":1,"source_label":"x"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("missing field `created_at_ms`"), std::string::npos) << missing.error();
    auto repeated = bundle_from_json(R"({"version":1,"version":1})");
    ASSERT_FALSE(repeated.ok());
    EXPECT_NE(repeated.error().find("duplicate field `version`"), std::string::npos) << repeated.error();
}

}  // namespace
}  // namespace zevo::shards
