// The shard tool in tools/ writes manifests the catalog reads: it is run for
// real (python3) against a model hub of the test's own on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "shards/catalog.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;

const char* kRepoListing = R"({"id":"org/coder","siblings":[
  {"rfilename":"tokenizer.json","size":512},
  {"rfilename":"weights/model b.gguf","size":2500000,"lfs":{"size":2500000,"sha256":"aa11"}},
  {"rfilename":"extra.safetensors","size":1000000,"lfs":{"size":1000000,"oid":"bb22"}},
  {"rfilename":"README.md","size":10}
]})";

zevo::Result<zevo::base::ProcessOutput> run_tool(const FakeHttpServer& hub, const fs::path& out,
                                                  std::vector<std::string> extra = {}) {
    zevo::base::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", ZEVO_SOURCE_DIR "/tools/zevo_shard.py", "hf-manifest", "org/coder", "coder-7b",
                 "--out", out.string(), "--shard-mb", "1"};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.env_set = {{"ZEVO_MODEL_HUB_URL", hub.url()}};
    spec.env_unset = {"HF_TOKEN"};
    return zevo::base::run_process(spec);
}

TEST(ShardTool, ManifestFromTheHubIsReadByTheCatalog) {
    zevo::testing::TempHome home;
    FakeHttpServer hub;
    hub.on("GET", "/api/models/*", FakeAnswer::json(kRepoListing));
    const zevo::shards::ShardPaths paths{home.path() / "data", home.path() / "manifests"};

    auto ran = run_tool(hub, paths.manifests);
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_TRUE(ran->success()) << ran->err;
    ASSERT_EQ(hub.request_count(), 1u);
    EXPECT_EQ(hub.requests()[0].target, "/api/models/org/coder?blobs=true");

    const auto all = zevo::shards::load_all(paths);
    ASSERT_EQ(all.size(), 1u);
    const auto& m = all[0];
    EXPECT_EQ(m.model_id, "coder-7b");
    EXPECT_EQ(m.hf_repo, "org/coder");
    EXPECT_EQ(m.base_url, hub.url() + "/org/coder/resolve/main");
    EXPECT_EQ(m.shard_size_bytes, 1000000u);
    EXPECT_EQ(m.total_bytes, 3500000u);
    ASSERT_EQ(m.total_parts, 4u);
    ASSERT_EQ(m.parts.size(), 4u);
    // Files in byte order of their paths; the last part of a file is short.
    EXPECT_EQ(m.parts[0].shard_id, "extra.safetensors#0");
    EXPECT_EQ(m.parts[0].file_sha256, "bb22");
    EXPECT_EQ(m.parts[3].shard_id, "weights/model b.gguf#2");
    EXPECT_EQ(m.parts[3].start, 2000000u);
    EXPECT_EQ(m.parts[3].end, 2499999u);
    EXPECT_EQ(m.parts[3].bytes, 500000u);
    EXPECT_EQ(m.parts[3].file_bytes, 2500000u);
    EXPECT_EQ(m.parts[3].url, hub.url() + "/org/coder/resolve/main/weights/model%20b.gguf");
    ASSERT_EQ(m.aux_files.size(), 2u);
    EXPECT_EQ(m.aux_files[0].name, "README.md");
    EXPECT_EQ(m.aux_files[1].bytes, 512u);
}

// A listing of one weight file of `bytes` bytes.
FakeAnswer one_weight(std::uint64_t bytes) {
    return FakeAnswer::json(R"({"siblings":[{"rfilename":"m.gguf","size":)" + std::to_string(bytes) + "}]}");
}

TEST(ShardTool, FailuresExitOneAndWriteNothing) {
    struct Case {
        const char* what;
        FakeAnswer answer;
        std::string expected_error;
        std::vector<std::string> extra = {};
    };
    const Case cases[] = {
        {"hub error", FakeAnswer::text("gone", 404), "model hub answered HTTP 404"},
        {"not JSON", FakeAnswer::text("<html>"), "model hub answer is not JSON"},
        {"no weights", FakeAnswer::json(R"({"siblings":[{"rfilename":"a.txt","size":3}]})"), "no weight files"},
        {"no size", FakeAnswer::json(R"({"siblings":[{"rfilename":"m.gguf"}]})"), "no size for m.gguf"},
        {"include matches nothing", FakeAnswer::json(kRepoListing),
         "--include '*q4_k_m.gguf' matches none of the 2 weight files of org/coder: extra.safetensors, "
         "weights/model b.gguf",
         {"--include", "*q4_k_m.gguf"}},
        // One part more than a node ever fetches of one model.
        {"51 parts", one_weight(50000001),
         "org/coder would be cut into 51 parts of 1 MB, but a node fetches at most 50 parts of one model and could "
         "never assemble it; make the parts at least 2 MB"},
        {"the largest size wanted", one_weight(123456789012), "make the parts at least 2470 MB", {"--shard-mb", "7"}},
    };
    for (const auto& c : cases) {
        zevo::testing::TempHome home;
        FakeHttpServer hub;
        hub.on("GET", "/api/models/*", c.answer);
        const fs::path out = home.path() / "manifests";
        auto ran = run_tool(hub, out, c.extra);
        ASSERT_TRUE(ran.ok()) << c.what;
        EXPECT_EQ(ran->exit_code, 1) << c.what;
        EXPECT_NE(ran->err.find(c.expected_error), std::string::npos) << c.what << ": " << ran->err;
        EXPECT_FALSE(fs::exists(out / "coder-7b.json")) << c.what;
    }
}

// Exactly as many parts as a node fetches of one model is a usable model.
TEST(ShardTool, FiftyPartsAreCut) {
    zevo::testing::TempHome home;
    FakeHttpServer hub;
    hub.on("GET", "/api/models/*", one_weight(50000000));
    const zevo::shards::ShardPaths paths{home.path() / "data", home.path() / "manifests"};
    auto ran = run_tool(hub, paths.manifests);
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_TRUE(ran->success()) << ran->err;
    const auto all = zevo::shards::load_all(paths);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].total_parts, 50u);
}

}  // namespace
