#include "shards/signed_manifest.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "shards/key_files.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace zevo::shards {
namespace {

namespace fs = std::filesystem;

struct EnvGuard {
    const char* name;
    std::optional<std::string> old;
    EnvGuard(const char* n, const std::optional<std::string>& value) : name(n) {
        if (const char* v = ::getenv(n)) old = v;
        if (value) ::setenv(n, value->c_str(), 1);
        else ::unsetenv(n);
    }
    ~EnvGuard() {
        if (old) ::setenv(name, old->c_str(), 1);
        else ::unsetenv(name);
    }
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(ContentIds, Base32VectorsAndCidShape) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {{"", ""},           {"f", "my"},         {"fo", "mzxq"},         {"foo", "mzxw6"},
                        {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"}};
    for (const Row& r : rows) EXPECT_EQ(base32_lower_nopad(r.in), r.out) << r.in;

    // The CID of the empty input, as any IPFS node names it.
    EXPECT_EQ(cid_v1_raw(""), "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
    for (std::string in : {std::string(), std::string("a"), std::string(1 << 20, 'x')}) {
        const std::string cid = cid_v1_raw(in);
        EXPECT_EQ(cid.size(), 59u);
        EXPECT_TRUE(cid.starts_with("bafkrei")) << cid;
        if (!in.empty()) {
            in[0] ^= 1;
            EXPECT_NE(cid_v1_raw(in), cid);
        }
    }
}

TEST(SignedManifests, CanonicalJsonIsCompactAndInDeclaredOrder) {
    const ShardManifest& m = *manifest_for("qwen25-vl-7b");
    const std::string json = canonical_json(m);
    EXPECT_TRUE(json.starts_with(
        R"({"model":"qwen25-vl-7b","version":"stub-2026.05","total_shards":35,"shard_size_bytes":209715200,"experts_total":0,"shards":[{"shard_id":0,"role":"expert","expert_id":null,"sha256":")" +
        m.shards[0].sha256 + R"(","size_bytes":209715200,"tier_filter":{"bronze":false,"silver":false,"gold":true,"vip":true}},)"))
        << json.substr(0, 300);
    // The same bytes as the general JSON writer gives for the same value.
    nlohmann::ordered_json j;
    j["model"] = m.model;
    j["version"] = m.version;
    j["total_shards"] = m.total_shards;
    j["shard_size_bytes"] = m.shard_size_bytes;
    j["experts_total"] = m.experts_total;
    j["shards"] = nlohmann::ordered_json::array();
    for (const auto& e : m.shards) j["shards"].push_back(to_json(e));
    EXPECT_EQ(json, j.dump());
    ShardManifest odd = m;
    odd.model = "a\"b\\c\n\x01/é";
    odd.shards.clear();
    EXPECT_EQ(canonical_json(odd),
              "{\"model\":\"a\\\"b\\\\c\\n\\u0001/é\",\"version\":\"stub-2026.05\",\"total_shards\":35,"
              "\"shard_size_bytes\":209715200,\"experts_total\":0,\"shards\":[]}");
}

TEST(SignedManifests, SigningIsStableAndKeyFilesDecideTheKeys) {
    testing::TempHome home;
    auto first = sign_manifest("flux1-dev");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->cid, cid_v1_raw(first->manifest_json));
    EXPECT_EQ(first->pq_pubkey->size(), 2 * crypto::SIGNER_PUBLIC_KEY_BYTES);
    EXPECT_EQ(first->pq_signature->size(), 2 * crypto::HYBRID_SIGNATURE_BYTES);
    auto second = sign_manifest("flux1-dev");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->cid, first->cid);
    EXPECT_EQ(second->manifest_json, first->manifest_json);
    EXPECT_EQ(second->pubkey, first->pubkey);
    EXPECT_EQ(second->signature, first->signature);
    EXPECT_EQ(second->pq_pubkey, first->pq_pubkey);

    fs::remove(home.zevo_dir() / "manifest_hsign_key.bin");
    auto new_pq = sign_manifest("flux1-dev");
    ASSERT_TRUE(new_pq.ok());
    EXPECT_NE(new_pq->pq_pubkey, first->pq_pubkey);
    EXPECT_EQ(new_pq->pubkey, first->pubkey);
    fs::remove(home.zevo_dir() / "manifest_signing_key.bin");
    auto new_ed = sign_manifest("flux1-dev");
    ASSERT_TRUE(new_ed.ok());
    EXPECT_NE(new_ed->pubkey, first->pubkey);

    auto unknown = sign_manifest("DeepSeek-V4");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "unknown model: DeepSeek-V4");
}

TEST(SignedManifests, IntegrityChecksInOrder) {
    testing::TempHome home;
    auto signed_record = sign_manifest("qwen25-vl-7b");
    ASSERT_TRUE(signed_record.ok());
    const SignedManifest good = *signed_record;
    struct Row {
        const char* name;
        std::function<void(SignedManifest&)> change;
        std::string error;  // empty: intact
    };
    const Row rows[] = {
        {"unchanged", [](auto&) {}, ""},
        {"pq both null", [](auto& r) { r.pq_pubkey.reset(); r.pq_signature.reset(); }, ""},
        {"pq one null", [](auto& r) { r.pq_signature.reset(); }, ""},
        {"manifest altered", [](auto& r) { r.manifest_json[10] = 'X'; }, "cid mismatch: manifest hashes to "},
        {"pubkey 62 digits", [](auto& r) { r.pubkey.resize(62); }, "invalid pubkey: expected 32 bytes"},
        {"pubkey 63 digits", [](auto& r) { r.pubkey.resize(63); }, "invalid pubkey: odd number of hex digits"},
        {"signature altered", [](auto& r) { r.signature[5] = r.signature[5] == '0' ? '1' : '0'; }, "invalid signature"},
        {"signature short", [](auto& r) { r.signature.resize(100); }, "invalid signature"},
        {"pq signature altered", [](auto& r) { (*r.pq_signature)[200] = (*r.pq_signature)[200] == '0' ? '1' : '0'; }, "invalid signature"},
        {"pq pubkey garbage", [](auto& r) { r.pq_pubkey = "zz"; }, "invalid signature"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SignedManifest m = good;
        r.change(m);
        auto st = check_signed_manifest(m);
        if (r.error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_TRUE(st.error().starts_with(r.error)) << st.error();
        }
    }
    SignedManifest altered = good;
    altered.manifest_json += " ";
    EXPECT_EQ(check_signed_manifest(altered).error(), "cid mismatch: manifest hashes to " +
                                                          cid_v1_raw(altered.manifest_json) + " but cid is " + good.cid);
}

TEST(SignedManifests, AnyIntactRecordPassesUntilTheOwnerListsKeys) {
    testing::TempHome home;
    auto own = sign_manifest("hunyuan-video");
    ASSERT_TRUE(own.ok());
    // A stranger's intact record: its keys are its own.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const Ed25519Key stranger_key = Ed25519Key::from_seed(seed);
    auto foreign = sign_manifest_with_key("hunyuan-video", stranger_key);
    ASSERT_TRUE(foreign.ok());
    const auto stranger_hybrid = crypto::SignerIdentity::generate();
    SignedManifest foreign_pq = *foreign;
    foreign_pq.pq_pubkey = base::hex_encode(stranger_hybrid.public_key().to_bytes());
    foreign_pq.pq_signature = base::hex_encode(stranger_hybrid.sign(crypto::bytes_of(foreign->cid)).to_bytes());
    const auto pq_digest = crypto::blake3_hash(std::span<const std::uint8_t>(stranger_hybrid.public_key().to_bytes()));
    const std::string fingerprint = base::hex_encode(std::string_view(reinterpret_cast<const char*>(pq_digest.data()), 32));

    const fs::path list = home.zevo_dir() / "trusted_manifest_keys.txt";
    auto write_list = [&](const std::string& text) {
        ASSERT_TRUE(base::write_file_atomic(list, text, base::FileMode::Private).ok());
    };
    std::string upper_key = foreign->pubkey;
    for (char& c : upper_key) c = static_cast<char>(std::toupper(c));
    SignedManifest stripped = foreign_pq;
    stripped.pq_pubkey.reset();
    stripped.pq_signature.reset();
    const std::string untrusted = "untrusted signer: " + foreign->pubkey;

    struct Row {
        const char* name;
        std::string list;  // written before the check ("" removes it)
        SignedManifest record;
        std::string error;
    };
    const Row rows[] = {
        {"own key", "", *own, ""},
        {"foreign intact record, no list", "", *foreign, ""},
        {"foreign intact record, another key listed", std::string(64, 'b') + "\n", *foreign, untrusted},
        {"own key, another key listed", std::string(64, 'b') + "\n", *own, ""},
        {"listed key", "# friends\n" + upper_key + "\n", *foreign, ""},
        {"listed key and hybrid fingerprint", foreign->pubkey + " " + fingerprint + "\n", foreign_pq, ""},
        {"listed fingerprint, pq fields stripped", foreign->pubkey + " " + fingerprint + "\n", stripped, untrusted},
        {"listed fingerprint, another hybrid key", foreign->pubkey + " " + std::string(64, 'a') + "\n", foreign_pq, untrusted},
        {"own key but tampered", "", [&] { auto r = *own; r.signature[0] = r.signature[0] == 'a' ? 'b' : 'a'; return r; }(),
         "invalid signature"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.list.empty()) fs::remove(list);
        else write_list(r.list);
        auto st = verify_signed_manifest(r.record);
        if (r.error.empty()) EXPECT_TRUE(st.ok()) << st.error();
        else EXPECT_EQ(st.ok() ? "" : st.error(), r.error);
    }
    // A list that others could have written is not believed.
    write_list(foreign->pubkey + "\n");
    fs::permissions(list, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(verify_signed_manifest(*foreign).error(), untrusted);
}

TEST(SignedManifests, ReaderNamesMissingAndRepeatedKeys) {
    const std::string base = R"("model":"m","cid":"c","manifest_json":"{}","pubkey":"p")";
    struct Row {
        std::string text;
        std::string error;  // a part of the message; empty: reads
    };
    const Row rows[] = {
        {"{" + base + R"(,"signature":"s"})", ""},
        {"{" + base + R"(,"signature":"s","pq_pubkey":null,"pq_signature":null,"other":[1]})", ""},
        {"{" + base + "}", "missing field `signature`"},
        {"{" + base + R"(,"signature":"s","pubkey":"q"})", "duplicate field `pubkey`"},
        {"{" + base + R"(,"signature":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto got = signed_manifest_from_json(r.text);
        if (r.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_FALSE(got->pq_pubkey.has_value());
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.error().find(r.error), std::string::npos) << got.error();
        }
    }
    testing::TempHome home;
    auto record = sign_manifest("flux1-dev");
    ASSERT_TRUE(record.ok());
    const auto j = to_json(*record);
    auto back = signed_manifest_from_value(nlohmann::json::parse(j.dump()));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(to_json(*back), j);
}

TEST(IpfsPublishing, OutcomesOfTheNode) {
    testing::TempHome home;
    testing::FakeHttpServer ipfs;
    const std::string add = "/api/v0/add";
    struct Row {
        const char* name;
        std::optional<testing::FakeAnswer> answer;  // nothing: no node listening
        bool trailing_slash;
        bool published;
        std::string detail;
        std::string content_id;  // empty: the local cid
    };
    testing::FakeAnswer stall = testing::FakeAnswer::json(R"({"Hash":"late"})");
    stall.delay = std::chrono::seconds(7);
    const std::string base = ipfs.url();
    const Row rows[] = {
        {"accepted", testing::FakeAnswer::json(R"({"Name":"x","Hash":"bafkreiremote","Size":"1"})"), false, true,
         "IPFS daemon kabul etti (" + base + ")", "bafkreiremote"},
        {"trailing slash", testing::FakeAnswer::json(R"({"Hash":"bafkreiremote"})"), true, true,
         "IPFS daemon kabul etti (" + base + "//)", "bafkreiremote"},
        {"error status", testing::FakeAnswer::text("boom", 500), false, false, "IPFS daemon hata döndü: 500 Internal Server Error", ""},
        {"several lines", testing::FakeAnswer::json("{\"Hash\":\"a\"}\n{\"Hash\":\"b\"}\n"), false, false,
         "IPFS yanıtı parse edilemedi; yerel CID kullanıldı", ""},
        {"hash not text", testing::FakeAnswer::json(R"({"Hash":5})"), false, false, "IPFS yanıtı parse edilemedi; yerel CID kullanıldı", ""},
        {"over a MiB", testing::FakeAnswer::json("{\"Hash\":\"" + std::string(2 << 20, 'a') + "\"}"), false, false,
         "IPFS yanıtı parse edilemedi; yerel CID kullanıldı", ""},
        {"stalls", stall, false, false, "Erişilebilir IPFS daemon yok (" + base + "); yerel CID üretildi", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ipfs.clear_requests();
        ipfs.enqueue(*r.answer);
        EnvGuard env("IPFS_API_URL", base + (r.trailing_slash ? "//" : ""));
        const auto started = std::chrono::steady_clock::now();
        auto result = publish_manifest_ipfs("qwen25-vl-7b");
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
        EXPECT_EQ(result->model, "qwen25-vl-7b");
        EXPECT_EQ(result->cid, cid_v1_raw(canonical_json(*manifest_for("qwen25-vl-7b"))));
        EXPECT_EQ(result->published, r.published);
        EXPECT_EQ(result->detail, r.detail);
        EXPECT_EQ(result->content_id, r.content_id.empty() ? result->cid : r.content_id);
        ASSERT_GE(ipfs.request_count(), 1u);
        const auto req = ipfs.requests().front();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, add + "?cid-version=1&hash=sha2-256");
    }

    // What the node receives: one part named "file" with the manifest as the file's content.
    ipfs.clear_requests();
    ipfs.enqueue(testing::FakeAnswer::json(R"({"Hash":"x"})"));
    EnvGuard env("IPFS_API_URL", base);
    ASSERT_TRUE(publish_manifest_ipfs("flux1-dev").ok());
    const auto req = ipfs.requests().front();
    const auto type = req.header("content-type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    const std::string boundary = type.substr(type.find('=') + 1);
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"flux1-dev-manifest.json\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 canonical_json(*manifest_for("flux1-dev")) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(req.body, expected);
}

TEST(IpfsPublishing, NoNodeAndCredentialsNotShown) {
    testing::TempHome home;
    const std::uint16_t port = closed_port();
    {
        EnvGuard env("IPFS_API_URL", "http://user:secret@127.0.0.1:" + std::to_string(port) + "/");
        auto result = publish_manifest_ipfs("flux1-dev");
        ASSERT_TRUE(result.ok());
        EXPECT_FALSE(result->published);
        EXPECT_EQ(result->content_id, result->cid);
        EXPECT_EQ(result->detail,
                  "Erişilebilir IPFS daemon yok (http://127.0.0.1:" + std::to_string(port) + "/); yerel CID üretildi");
    }
    EnvGuard unset("IPFS_API_URL", std::nullopt);
    EXPECT_EQ(ipfs_api_base(), "http://127.0.0.1:5001");
    auto unknown = publish_manifest_ipfs("nope");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "unknown model: nope");
}

}  // namespace
}  // namespace zevo::shards
