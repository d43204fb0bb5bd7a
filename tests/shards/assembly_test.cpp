#include "shards/assembly.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/log.hpp"
#include "shard_test_support.hpp"
#include "shards/assignment.hpp"
#include "support/temp_home.hpp"

namespace zevo::shards {
namespace {

using json = nlohmann::json;
using testing::ModelFile;
using testing::ShardNode;
using testing::random_bytes;
using testing::read_bytes;
using testing::write_bytes;

constexpr const char* kChildEnv = "ZEVO_TEST_ASSEMBLY_CHILD";

std::string sha256_hex(std::string_view bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    return digest_hex(d, n);
}

class Assembly : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_sink([this](log::Level, std::string_view line) {
            std::lock_guard lock(log_mutex);
            logs.emplace_back(line);
        });
    }
    void TearDown() override { log::set_sink({}); }
    // Writes the manifest (parts in the given order) and holds every part.
    void add(const std::string& id, const std::vector<ModelFile>& files, bool reverse_parts = false,
             const std::string& source = "url") {
        json m = testing::manifest_of(id, files);
        if (reverse_parts) std::reverse(m["parts"].begin(), m["parts"].end());
        node.add_manifest(m);
        for (const auto& f : files) node.hold_all(id, f, source);
    }
    std::size_t count_logs(const std::string& text) {
        std::lock_guard lock(log_mutex);
        return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    fs::path model_dir(const std::string& id) const { return node.paths.models() / id; }

    zevo::testing::TempHome home;
    ShardNode node{home.path()};
    std::mutex log_mutex;
    std::vector<std::string> logs;
};

TEST_F(Assembly, RebuildsEveryFileInOrderAndReturnsTheGguf) {
    const ModelFile gguf{"b.gguf", random_bytes(10000, 1), 3000};
    const ModelFile cfg{"a.json", R"({"arch":"x"})", 100};
    add("m", {gguf, cfg}, /*reverse_parts=*/true);
    auto path = assembled_model_path(node.paths, "m");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, model_dir("m") / "b.gguf");
    EXPECT_EQ(read_bytes(*path), gguf.content);
    EXPECT_EQ(read_bytes(model_dir("m") / "a.json"), cfg.content);
    ASSERT_EQ(count_logs("assembled"), 2u);
    EXPECT_NE(logs[0].find("m/a.json"), std::string::npos) << "a.json is joined first";
    EXPECT_TRUE(fs::is_empty(node.paths.partial() / "m"));

    // A second call reuses both files.
    const auto before = fs::last_write_time(*path);
    EXPECT_EQ(assembled_model_path(node.paths, "m"), path);
    EXPECT_EQ(count_logs("assembled"), 2u);
    EXPECT_EQ(fs::last_write_time(*path), before);

    // A rebuilt file cut short by hand is rebuilt.
    fs::resize_file(*path, 10);
    EXPECT_EQ(assembled_model_path(node.paths, "m"), path);
    EXPECT_EQ(read_bytes(*path), gguf.content);
    EXPECT_EQ(count_logs("assembled"), 3u);
}

TEST_F(Assembly, GgufIsChosenIgnoringCaseOrNotAtAll) {
    add("upper", {ModelFile{"sub/dir/Model.GGUF", random_bytes(500, 2), 200}});
    EXPECT_EQ(assembled_model_path(node.paths, "upper"), model_dir("upper") / "Model.GGUF");
    add("weights", {ModelFile{"model.safetensors", random_bytes(500, 3), 200}});
    EXPECT_FALSE(assembled_model_path(node.paths, "weights"));
    EXPECT_EQ(read_bytes(model_dir("weights") / "model.safetensors").size(), 500u);
}

TEST_F(Assembly, RefusesUnsafeIncompleteOrCollidingModels) {
    add("collide", {ModelFile{"a/model.gguf", "aaaa", 2}, ModelFile{"b/model.gguf", "bbbb", 2}});
    add("dots", {ModelFile{"..", "xx", 2}});
    node.add_manifest(testing::manifest_of("partial", {ModelFile{"p.gguf", "abcdef", 2}}));
    node.hold("partial", "p.gguf#0", "ab");
    for (const char* id : {"collide", "dots", "partial", "unknown", "../x", "a/b", ""})
        EXPECT_FALSE(assembled_model_path(node.paths, id)) << id;
    for (const char* id : {"partial", "unknown"}) EXPECT_FALSE(fs::exists(model_dir(id))) << id;
    EXPECT_FALSE(fs::exists(model_dir("collide") / "model.gguf"));
}

TEST_F(Assembly, APartThatDiffersFromItsRecordIsDroppedAndNothingReturned) {
    const ModelFile f{"m.gguf", random_bytes(3000, 4), 1000};
    add("m", {f});
    const fs::path bad = node.part_path("m", "m.gguf#1");
    std::string bytes = read_bytes(bad);
    bytes[7] ^= 1;
    write_bytes(bad, bytes);
    EXPECT_FALSE(assembled_model_path(node.paths, "m"));
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_FALSE(part_record(node.paths, "m", "m.gguf_p1"));
    EXPECT_TRUE(fs::exists(node.part_path("m", "m.gguf#0")));
    EXPECT_FALSE(fs::exists(model_dir("m") / "m.gguf"));
    EXPECT_TRUE(fs::is_empty(node.paths.partial() / "m"));
    EXPECT_EQ(count_logs("m.gguf#1 does not match"), 1u);
    EXPECT_FALSE(model_complete(node.paths, "m"));

    // A part nobody recorded is not trusted either.
    node.hold("m", "m.gguf#1", f.content.substr(1000, 1000));
    write_bytes(node.paths.meta() / "m.json", "{}");
    EXPECT_FALSE(assembled_model_path(node.paths, "m"));
}

TEST_F(Assembly, WholeFileDigestMismatchDropsThePeersParts) {
    ModelFile f{"m.gguf", random_bytes(3000, 5), 1000};
    f.sha256 = sha256_hex(f.content);
    // Right-length bytes a peer handed over for part 2, recorded as they came.
    ModelFile forged = f;
    forged.content[2500] ^= 1;
    json m = testing::manifest_of("m", {f});
    node.add_manifest(m);
    node.hold("m", "m.gguf#0", f.content.substr(0, 1000));
    node.hold("m", "m.gguf#1", f.content.substr(1000, 1000), "peer http://127.0.0.1:1");
    node.hold("m", "m.gguf#2", forged.content.substr(2000, 1000), "peer http://127.0.0.1:2");
    EXPECT_FALSE(assembled_model_path(node.paths, "m"));
    EXPECT_TRUE(fs::exists(node.part_path("m", "m.gguf#0")));
    EXPECT_FALSE(fs::exists(node.part_path("m", "m.gguf#1")));
    EXPECT_FALSE(fs::exists(node.part_path("m", "m.gguf#2")));
    EXPECT_FALSE(fs::exists(model_dir("m") / "m.gguf"));

    // With the parts fetched again from their address, the file checks out.
    node.hold("m", "m.gguf#1", f.content.substr(1000, 1000));
    node.hold("m", "m.gguf#2", f.content.substr(2000, 1000));
    EXPECT_EQ(assembled_model_path(node.paths, "m"), model_dir("m") / "m.gguf");
    EXPECT_EQ(file_record(node.paths, "m", "m.gguf")->sha256, f.sha256);
}

TEST_F(Assembly, ConcurrentCallsJoinOnce) {
    add("m", {ModelFile{"m.gguf", random_bytes(4 << 20, 6), 1 << 20}});
    std::vector<std::optional<fs::path>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = assembled_model_path(node.paths, "m"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, model_dir("m") / "m.gguf");
    EXPECT_EQ(count_logs("assembled"), 1u);
}

// Run only as the child of PeakMemoryStaysSmallWithLargeParts.
TEST(AssemblyChild, Assemble) {
    const char* root = std::getenv(kChildEnv);
    if (!root) GTEST_SKIP() << "runs as a child process only";
    ShardNode node{root};
    ASSERT_TRUE(assembled_model_path(node.paths, "big"));
}

TEST_F(Assembly, PeakMemoryStaysSmallWithLargeParts) {
    constexpr std::size_t kPart = 256u << 20;
    node.add_manifest(testing::manifest_of("big", {ModelFile{"big.gguf", std::string(kPart + 1024, '\0'), kPart}}));
    // The parts are written and hashed in pieces, so this process stays small too.
    const std::string piece = random_bytes(1 << 20, 7);
    std::string tail(1024, 't');
    {
        const fs::path p0 = node.part_path("big", "big.gguf#0");
        fs::create_directories(p0.parent_path());
        std::ofstream out(p0, std::ios::binary);
        crypto::Blake3Hasher h;
        for (std::size_t i = 0; i < kPart / piece.size(); ++i) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            h.update(piece);
        }
        auto d = h.finalize();
        set_part_record(node.paths, "big", "big.gguf_p0", PartRecord{digest_hex(d.data(), d.size()), kPart, "url"});
        node.hold("big", "big.gguf#1", tail);
    }
    // The test program's own footprint (hundreds of MB in a sanitizer
    // build), from a child that runs no test.
    const pid_t idle = testing::start_child_test("-*", kChildEnv, "");
    ASSERT_GT(idle, 0);
    const long idle_kib = testing::wait_child(idle).second;
    const pid_t child = testing::start_child_test("AssemblyChild.Assemble", kChildEnv, home.path().string());
    ASSERT_GT(child, 0);
    const auto [status, peak_kib] = testing::wait_child(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(peak_kib - idle_kib, 48 * 1024) << "peak resident memory in KiB above the idle program's " << idle_kib;
    EXPECT_EQ(fs::file_size(model_dir("big") / "big.gguf"), kPart + 1024);
}

}  // namespace
}  // namespace zevo::shards
