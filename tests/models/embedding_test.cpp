// The embedding model on a tiny BERT-shaped ONNX encoder generated at test time.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "models/embedding/embedding_model.hpp"
#include "models/embedding/wordpiece.hpp"
#include "support/temp_home.hpp"

using namespace zevo::models::embedding;
namespace fs = std::filesystem;

namespace {
fs::path make_tiny_bert() {
    fs::path d = zevo::testing::make_temp_dir("zevo-tiny-bert-");
    zevo::base::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", std::string(ZEVO_SOURCE_DIR) + "/tests/models/tools/make_tiny_bert.py", d.string()};
    spec.timeout = std::chrono::seconds(60);
    auto out = zevo::base::run_process(spec);
    if (!out || !out->success()) return {};
    return d;
}
}  // namespace

TEST(Embedding, MissingFilesAndHubFlags) {
    zevo::testing::TempHome home;
    EXPECT_STREQ(std::getenv("HF_HUB_OFFLINE"), "1");
    EXPECT_STREQ(std::getenv("TRANSFORMERS_OFFLINE"), "1");
    auto m = embedding_model();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().rfind("Embedding model init failed: ", 0), 0u) << m.error();
    EXPECT_TRUE(fs::is_directory(home.path() / ".zevo/embedding_cache/nomic-embed-text-v1.5"));
}

TEST(Embedding, TinyEncoderVectorsMatchNumpy) {
    fs::path dir = make_tiny_bert();
    if (dir.empty()) GTEST_SKIP() << "python3 with numpy and onnx is needed";
    auto expected = nlohmann::json::parse(zevo::base::read_file(dir / "expected.json").value());
    auto wp = WordPiece::load_file(dir / "tokenizer.json");
    ASSERT_TRUE(wp) << wp.error();
    for (std::size_t i = 0; i < expected["texts"].size(); ++i)
        EXPECT_EQ(nlohmann::json((*wp)->encode(expected["texts"][i].get<std::string>())), expected["ids"][i]);

    auto model = EmbeddingModel::create(dir / "model.onnx", dir / "tokenizer.json");
    if (!model && model.error().find("açılamadı") != std::string::npos) GTEST_SKIP() << model.error();
    ASSERT_TRUE(model) << model.error();
    std::vector<std::string> texts = expected["texts"].get<std::vector<std::string>>();
    auto check = [&] {
        auto vecs = (*model)->embed(texts);
        ASSERT_TRUE(vecs) << vecs.error();
        ASSERT_EQ(vecs->size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ASSERT_EQ((*vecs)[i].size(), EMBEDDING_DIM);
            for (std::size_t k = 0; k < EMBEDDING_DIM; ++k)
                ASSERT_NEAR((*vecs)[i][k], expected["vectors"][i][k].get<double>(), 1e-4) << i << "," << k;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(check);
    for (auto& t : threads) t.join();
    fs::remove_all(dir);
}
