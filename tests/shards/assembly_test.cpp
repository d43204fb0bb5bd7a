/*
 * Checks how a model's files are joined from the parts held on disk, and when that is refused. The
 * fixture writes a manifest and the parts into a temporary node, and assembled_model_path then
 * builds the files and returns the path of the GGUF file, or nothing. Log lines are captured
 * because the number of "assembled" lines shows whether a file was joined again or reused. The
 * last test measures memory, which needs a separate process: the test program starts itself with a
 * filter that selects a single child test.
 */
#include "shards/assembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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

// Carries the node's root folder to the child process. Where it is not set, the child test skips
// itself, so an ordinary run of all tests passes over it.
constexpr const char* kChildEnv = "ZEVO_TEST_ASSEMBLY_CHILD";

// Holds a node in a temporary home and the log lines written during the test.
class Assembly : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_sink([this](log::Level, std::string_view line) {
            // The concurrent test logs from several threads, so each access made while they may
            // run takes the lock.
            std::lock_guard lock(log_mutex);
            logs.emplace_back(line);
        });
    }
    // The sink refers to this fixture and must go before its members do.
    void TearDown() override { log::set_sink({}); }
    // Writes the manifest (parts in the given order) and holds every part.
    void add(const std::string& id, const std::vector<ModelFile>& files, bool reverse_parts = false,
             const std::string& source = "url") {
        json m = testing::manifest_of(id, files);
        // The order of parts in the manifest must not matter, so a test can have it reversed.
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
    // Built from home's path, so it has to be declared after home.
    ShardNode node{home.path()};
    std::mutex log_mutex;
    std::vector<std::string> logs;
};

TEST_F(Assembly, RebuildsEveryFileInOrderAndReturnsTheGguf) {
    // 10000 bytes in parts of 3000 make four parts, the last with 1000 bytes. The reversed
    // manifest would give a wrong file if the parts were joined in listed order.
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
    // Joining goes through an ".assembling" file, and none may be left after success.
    EXPECT_FALSE(fs::exists(model_dir("m") / "a.assembling"));
    EXPECT_FALSE(fs::exists(model_dir("m") / "b.assembling"));

    // A second call reuses both files.
    const auto before = fs::last_write_time(*path);
    // No new log line and an unchanged write time together show that the file was not written
    // again.
    EXPECT_EQ(assembled_model_path(node.paths, "m"), path);
    EXPECT_EQ(count_logs("assembled"), 2u);
    EXPECT_EQ(fs::last_write_time(*path), before);

    // A rebuilt file cut short by hand is rebuilt.
    fs::resize_file(*path, 10);
    // The file has 10 bytes where 10000 are due, so its size gives it away. Only this one is
    // joined again, which takes the log count from 2 to 3.
    EXPECT_EQ(assembled_model_path(node.paths, "m"), path);
    EXPECT_EQ(read_bytes(*path), gguf.content);
    EXPECT_EQ(count_logs("assembled"), 3u);
}

TEST_F(Assembly, GgufIsChosenIgnoringCaseOrNotAtAll) {
    add("upper", {ModelFile{"sub/dir/Model.GGUF", random_bytes(500, 2), 200}});
    // The folders in the file's name are dropped: sub/dir/Model.GGUF ends up directly in the
    // model's folder.
    EXPECT_EQ(assembled_model_path(node.paths, "upper"), model_dir("upper") / "Model.GGUF");
    add("weights", {ModelFile{"model.safetensors", random_bytes(500, 3), 200}});
    // Without a GGUF file there is no path to return, yet the other files are still joined.
    EXPECT_FALSE(assembled_model_path(node.paths, "weights"));
    EXPECT_EQ(read_bytes(model_dir("weights") / "model.safetensors").size(), 500u);
}

TEST_F(Assembly, RefusesUnsafeIncompleteOrCollidingModels) {
    // Both files would be written as model.gguf once their folders are dropped, so the whole model
    // is refused and neither is written.
    add("collide", {ModelFile{"a/model.gguf", "aaaa", 2}, ModelFile{"b/model.gguf", "bbbb", 2}});
    add("dots", {ModelFile{"..", "xx", 2}});
    node.add_manifest(testing::manifest_of("partial", {ModelFile{"p.gguf", "abcdef", 2}}));
    // Only the first of three parts is held.
    node.hold("partial", "p.gguf#0", "ab");
    // The last three are bad as ids: they would lead out of the models folder, into a nested one,
    // or name the folder itself.
    for (const char* id : {"collide", "dots", "partial", "unknown", "../x", "a/b", ""})
        EXPECT_FALSE(assembled_model_path(node.paths, id)) << id;
    // The refusal comes before the model's folder is created.
    for (const char* id : {"partial", "unknown"}) EXPECT_FALSE(fs::exists(model_dir(id))) << id;
    EXPECT_FALSE(fs::exists(model_dir("collide") / "model.gguf"));
}

// Part files are never deleted or judged by their bytes: only their sizes count.
TEST_F(Assembly, EveryPartStaysWhateverItsRecordSays) {
    ModelFile f{"m.gguf", random_bytes(3000, 4), 1000};
    const std::string wrong_sha = std::string(64, '0');
    struct Case {
        std::string name;
        std::string file_sha256;                   // in the manifest
        std::function<void(std::string&)> change;  // of what is held, before assembly
    };
    const Case cases[] = {
        {"record removed", "", [&](std::string&) { fs::remove_all(node.paths.meta()); }},
        {"record emptied", "", [&](std::string&) { write_bytes(node.paths.meta() / "m.json", "{}"); }},
        {"record unreadable", "", [&](std::string&) { write_bytes(node.paths.meta() / "m.json", "not json"); }},
        {"record names other bytes", "",
         [&](std::string&) {
             // The record claims 7 bytes and another digest for a part that really has 1000 bytes.
             // Such a record must not cause the part to be dropped or fetched again.
             set_part_record(node.paths, "m", "m.gguf_p1", PartRecord{std::string(64, 'f'), 7, "peer http://x"});
         }},
        {"a byte of a part flipped", "",
         [&](std::string& held) {
             // Byte 1500 lies in part 1, which covers 1000 to 1999. The change is kept in held as
             // well, because the joined file is expected to carry it.
             held[1500] ^= 1;
             write_bytes(node.part_path("m", "m.gguf#1"), held.substr(1000, 1000));
         }},
        {"manifest digest of the file differs", wrong_sha, [](std::string&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty node, so a file joined for the case before cannot be
        // reused.
        fs::remove_all(node.paths.data);
        ModelFile cf = f;
        cf.sha256 = c.file_sha256;
        add("m", {cf});
        std::string held = f.content;
        c.change(held);
        EXPECT_EQ(assembled_model_path(node.paths, "m"), model_dir("m") / "m.gguf");
        // The result is compared with what is held, not with the original content: the flipped
        // byte comes through.
        EXPECT_EQ(read_bytes(model_dir("m") / "m.gguf"), held);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(read_bytes(node.part_path("m", "m.gguf#" + std::to_string(n))), held.substr(n * 1000, 1000)) << n;
        EXPECT_TRUE(model_complete(node.paths, "m"));
    }

    // As found on a node: the record gone and the rebuilt file cut short; the
    // next call rebuilds from the parts and keeps them.
    fs::remove_all(node.paths.meta());
    // With 100 of 3000 bytes the file fails the size check, and the parts are enough to build it
    // again without any record.
    fs::resize_file(model_dir("m") / "m.gguf", 100);
    EXPECT_EQ(assembled_model_path(node.paths, "m"), model_dir("m") / "m.gguf");
    EXPECT_EQ(read_bytes(model_dir("m") / "m.gguf"), f.content);
    EXPECT_EQ(read_bytes(node.part_path("m", "m.gguf#0")), f.content.substr(0, 1000));
}

TEST_F(Assembly, APartOfTheWrongSizeStopsTheCallAndStays) {
    const ModelFile cfg{"a.json", R"({"arch":"x"})", 100};
    const ModelFile gguf{"b.gguf", random_bytes(3000, 5), 1000};
    add("m", {gguf, cfg});
    // Five bytes stand where the manifest calls for 1000. The call must stop without deleting the
    // part or its neighbours, and leave neither a finished nor a half-written file.
    write_bytes(node.part_path("m", "b.gguf#1"), "short");
    EXPECT_FALSE(assembled_model_path(node.paths, "m"));
    EXPECT_EQ(read_bytes(node.part_path("m", "b.gguf#1")), "short");
    EXPECT_TRUE(fs::exists(node.part_path("m", "b.gguf#0")));
    EXPECT_FALSE(fs::exists(model_dir("m") / "b.gguf"));
    EXPECT_FALSE(fs::exists(model_dir("m") / "b.assembling"));

    // Fetched again: the model assembles.
    fs::remove(node.part_path("m", "b.gguf#1"));
    // With the right size back in place, the same call succeeds; the earlier failure leaves
    // nothing behind that blocks it.
    node.hold("m", "b.gguf#1", gguf.content.substr(1000, 1000));
    EXPECT_EQ(assembled_model_path(node.paths, "m"), model_dir("m") / "b.gguf");
    EXPECT_EQ(read_bytes(model_dir("m") / "b.gguf"), gguf.content);
    EXPECT_FALSE(fs::exists(model_dir("m") / "b.assembling"));
}

// Four threads ask for the same model of four 1 MiB parts. All get the path, but a single log line
// shows that one call did the joining and the others used its result.
TEST_F(Assembly, ConcurrentCallsJoinOnce) {
    add("m", {ModelFile{"m.gguf", random_bytes(4 << 20, 6), 1 << 20}});
    // Sized in advance, so each thread writes its own element and none moves. The results are read
    // only after every thread has been joined.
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
    // The manifest is made from zero bytes while the parts on disk hold other content. They are
    // joined all the same, since sizes are what counts.
    node.add_manifest(testing::manifest_of("big", {ModelFile{"big.gguf", std::string(kPart + 1024, '\0'), kPart}}));
    // The part is written in pieces, so this process stays small too.
    const std::string piece = random_bytes(1 << 20, 7);
    {
        const fs::path p0 = node.part_path("big", "big.gguf#0");
        fs::create_directories(p0.parent_path());
        std::ofstream out(p0, std::ios::binary);
        // 256 writes of 1 MiB fill the part. The stream closes at the end of this block, so the
        // whole part is on disk before the child starts.
        for (std::size_t i = 0; i < kPart / piece.size(); ++i)
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        node.hold("big", "big.gguf#1", std::string(1024, 't'));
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
    // The limit of 48 MiB is less than a fifth of the 256 MiB part, so reading a whole part into
    // memory would exceed it.
    EXPECT_LT(peak_kib - idle_kib, 48 * 1024) << "peak resident memory in KiB above the idle program's " << idle_kib;
    EXPECT_EQ(fs::file_size(model_dir("big") / "big.gguf"), kPart + 1024);
}

}  // namespace
}  // namespace zevo::shards
