/*
 * Checks how a VIP credential is granted, signed, verified and carried as JSON. Graphics memory
 * decides whether one is made, the signature ties its fields together, and the verifiers return an
 * error or nothing. Tests of the local grant set the card through ProbeGuard, while the tampering
 * and sender tests sign directly with the named key. Those two pass the time to the `_at`
 * verifiers, so expiry can be tested without waiting.
 */
#include "shards/vip_credential.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace zevo::shards {
namespace {

// Sets the reported graphics card for one scope. The destructor also runs when a failed ASSERT
// leaves the test early, so the fake card can't reach the next test. It clears the probe and does
// not restore an earlier one, so guards must not be nested. The lambda holds copies of both values
// and doesn't depend on the constructor's arguments.
struct ProbeGuard {
    explicit ProbeGuard(std::uint32_t gb, std::string model = "Test GPU") {
        set_gpu_probe([gb, model] { return core::GpuInfo{model, gb, core::GpuVendor::NVIDIA}; });
    }
    ~ProbeGuard() { set_gpu_probe(nullptr); }
};

TEST(VipCredential, TierFollowsGraphicsMemory) {
    testing::TempHome home;
    struct Row {
        std::uint32_t gb;
        const char* refusal;  // nullptr: VIP
    };
    // The rows sit on both sides of each tier change: 11/12, 15/16 and 19/20. 20 is the smallest
    // amount here that earns a credential.
    const Row rows[] = {{1, "Bronze"}, {11, "Bronze"}, {12, "Silver"}, {15, "Silver"},
                        {16, "Gold"},  {19, "Gold"},   {20, nullptr},  {48, nullptr}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.gb);
        // Lives for one turn of the loop, so its probe is cleared before the next row sets
        // another.
        ProbeGuard probe(r.gb);
        EXPECT_EQ(is_local_vip(), r.refusal == nullptr);
        auto cred = attest_local_if_vip("12D3KooWpeer");
        if (r.refusal) {
            ASSERT_FALSE(cred.ok());
            EXPECT_EQ(cred.error(), std::string("not VIP tier: got ") + r.refusal);
        } else {
            ASSERT_TRUE(cred.ok()) << cred.error();
            EXPECT_EQ(cred->gpu_vram_gb, r.gb);
        }
    }
}

TEST(VipCredential, FreshCredentialShapeAndVerification) {
    testing::TempHome home;
    ProbeGuard probe(24, "RTX 4090");
    // The credential reads the clock itself, so its expiry is held between two readings, each plus
    // 604,800 seconds (7 days). An exact comparison would fail whenever the second changed in
    // between.
    const std::uint64_t before = unix_now_secs();
    auto cred = attest_local_if_vip("local-unknown");
    const std::uint64_t after = unix_now_secs();
    ASSERT_TRUE(cred.ok()) << cred.error();
    EXPECT_EQ(cred->tier, "VIP");
    EXPECT_EQ(cred->peer_id, "local-unknown");
    EXPECT_EQ(cred->gpu_model, "RTX 4090");
    // Sizes are in hex digits, two per byte: a 16-byte nonce, a 32-byte public key and a 64-byte
    // signature.
    EXPECT_EQ(cred->nonce.size(), 32u);
    EXPECT_EQ(cred->pubkey.size(), 64u);
    EXPECT_EQ(cred->signature.size(), 128u);
    EXPECT_GE(cred->expires_at, before + 604'800);
    EXPECT_LE(cred->expires_at, after + 604'800);
    EXPECT_FALSE(verify_credential(*cred).has_value());

    const auto j = to_json(*cred);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The order is checked too. A sorted JSON object would put `coordinator_pubkey` first, so
    // `to_json` has to keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"peer_id", "tier", "gpu_model", "gpu_vram_gb", "expires_at", "nonce",
                                              "pubkey", "signature", "coordinator_pubkey", "coordinator_signature"}));
    // An unset coordinator key is written as null, not left out.
    EXPECT_TRUE(j["coordinator_pubkey"].is_null());
    // The sorted form (as a JSON value layer writes it) reads back the same.
    const nlohmann::json sorted = nlohmann::json::parse(j.dump());
    auto back = vip_credential_from_json(sorted.dump());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(to_json(*back), j);
}

// Changes one thing at a time in a good credential and expects the exact error. Most changes also
// break the signature, so the texts show the order of the checks: a wrong tier or a past expiry is
// reported before the signature is.
TEST(VipCredential, TamperingIsCaughtPerField) {
    testing::TempHome home;
    auto key = load_or_create_named_key("vip_signing_key.bin");
    ASSERT_TRUE(key.ok());
    const VipCredential good = sign_credential("12D3KooWpeer", "VIP", "RTX 4090", 24, *key);
    const std::uint64_t now = unix_now_secs();

    struct Row {
        const char* name;
        std::function<void(VipCredential&)> change;
        std::string error;  // empty: passes
    };
    // The nonce row picks a digit that surely differs from the old one. Tier "vip" passes the tier
    // check, which ignores case, but fails the signature, which covers the text as written. An
    // expiry equal to `now` already counts as expired. A key of 62 digits is 31 whole bytes, while
    // 63 digits can't be split into bytes, hence two errors. An upper-case key decodes to the same
    // bytes and passes, and the coordinator fields are outside the signature.
    const Row rows[] = {
        {"memory", [](VipCredential& c) { c.gpu_vram_gb = 48; }, "invalid signature"},
        {"peer", [](VipCredential& c) { c.peer_id += "x"; }, "invalid signature"},
        {"model", [](VipCredential& c) { c.gpu_model = "RTX 5090"; }, "invalid signature"},
        {"expiry", [](VipCredential& c) { c.expires_at += 1; }, "invalid signature"},
        {"nonce", [](VipCredential& c) { c.nonce[0] = c.nonce[0] == '0' ? '1' : '0'; }, "invalid signature"},
        {"nonce of 30 digits", [](VipCredential& c) { c.nonce.resize(30); }, "invalid signature"},
        {"nonce not hex", [](VipCredential& c) { c.nonce[3] = 'z'; }, "invalid signature"},
        {"tier gold", [](VipCredential& c) { c.tier = "gold"; }, "not VIP tier: got gold"},
        {"tier vip lower case", [](VipCredential& c) { c.tier = "vip"; }, "invalid signature"},
        {"expiry now", [now](VipCredential& c) { c.expires_at = now; }, "expired at " + std::to_string(now) + " (now " + std::to_string(now) + ")"},
        {"pubkey 62 digits", [](VipCredential& c) { c.pubkey.resize(62); }, "invalid pubkey: expected 32 bytes"},
        {"pubkey 63 digits", [](VipCredential& c) { c.pubkey.resize(63); }, "invalid pubkey: odd number of hex digits"},
        {"pubkey not a point", [](VipCredential& c) { c.pubkey = std::string(63, '0') + "2"; },
         "invalid pubkey: not a valid Ed25519 public key point"},
        {"pubkey upper case", [](VipCredential& c) { for (char& ch : c.pubkey) ch = static_cast<char>(std::toupper(ch)); }, ""},
        {"signature short", [](VipCredential& c) { c.signature.resize(126); }, "invalid signature"},
        {"coordinator fields", [](VipCredential& c) { c.coordinator_pubkey = "x"; c.coordinator_signature = "y"; }, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy per row, so changes don't add up.
        VipCredential c = good;
        r.change(c);
        auto err = verify_credential_at(c, now);
        if (r.error.empty()) {
            EXPECT_FALSE(err.has_value()) << err->display();
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->display(), r.error);
        }
    }
}

TEST(VipCredential, SenderMustBeTheSubjectAndExpiryNotFarAhead) {
    testing::TempHome home;
    auto key = load_or_create_named_key("vip_signing_key.bin");
    ASSERT_TRUE(key.ok());
    const VipCredential cred = sign_credential("peer-a", "VIP", "GPU", 24, *key);
    // Counts the seven-day lifetime back from the expiry to get the moment of issue.
    const std::uint64_t now = cred.expires_at - 604'800;
    EXPECT_FALSE(verify_credential_for_peer_at(cred, "peer-a", now).has_value());
    // The credential itself is still good here; the sender's id alone causes the refusal.
    auto wrong = verify_credential_for_peer_at(cred, "peer-b", now);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->display(), "credential issued for peer-a, sent by peer-b");
    // A credential made to last longer than any this system makes.
    const std::uint64_t early = now - 301;
    auto ahead = verify_credential_for_peer_at(cred, "peer-a", early);
    ASSERT_TRUE(ahead.has_value());
    EXPECT_EQ(ahead->display(), "expiry too far ahead: " + std::to_string(cred.expires_at) + " (now " +
                                    std::to_string(early) + ")");
    // Exactly 300 seconds early is still accepted, so the limit itself is allowed.
    EXPECT_FALSE(verify_credential_for_peer_at(cred, "peer-a", now - 300).has_value());
}

TEST(VipCredential, ReaderRequiresTheEightFieldsOnce) {
    const std::string good =
        R"({"tier":"VIP","peer_id":"p","gpu_model":"m","gpu_vram_gb":24,"expires_at":5,"nonce":"n","pubkey":"k","signature":"s","extra":1})";
    // An unknown field is ignored and the coordinator fields may be absent. Values such as the
    // nonce "n" pass too, since their form is a matter for verification, not for the reader.
    ASSERT_TRUE(vip_credential_from_json(good).ok());
    auto missing = vip_credential_from_json(R"({"tier":"VIP","peer_id":"p"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("missing field `gpu_model`"), std::string::npos) << missing.error();
    // Both tiers are equal, so the repetition itself is refused, not a conflict. An ordinary
    // nlohmann parse would quietly keep the last value.
    auto repeated = vip_credential_from_json(
        R"({"tier":"VIP","tier":"VIP","peer_id":"p","gpu_model":"m","gpu_vram_gb":24,"expires_at":5,"nonce":"n","pubkey":"k","signature":"s"})");
    ASSERT_FALSE(repeated.ok());
    EXPECT_NE(repeated.error().find("duplicate field `tier`"), std::string::npos) << repeated.error();
}

TEST(VipCredential, PayloadLayoutIsLittleEndian) {
    std::array<std::uint8_t, 16> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    // Every byte within each number differs, so a swapped or big-endian write would show.
    const std::string payload = credential_payload("p", "VIP", "g", 0x01020304, 0x0102030405060708ull, nonce);
    std::string expected = "ZEVO-VIP-v1";
    // The explicit length keeps the zero bytes, which would otherwise end the literal: 2 for "p",
    // 4 for "VIP" and 2 for "g", terminators included. The prefix before them has no terminator.
    expected += std::string("p\0VIP\0g\0", 8);
    // Least significant byte first: 0x01020304 becomes 04 03 02 01.
    expected += std::string("\x04\x03\x02\x01", 4);
    expected += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    expected += std::string(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    EXPECT_EQ(payload, expected);
}

}  // namespace
}  // namespace zevo::shards
