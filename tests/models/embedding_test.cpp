// The embedding model on a tiny BERT-shaped ONNX encoder generated at test time.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "models/embedding/embedding_model.hpp"
#include "models/embedding/wordpiece.hpp"
#include "support/fake_http_server.hpp"
#include "support/strict.hpp"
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

// Missing model files come from the model hub (a fake one here): a failed
// fetch leaves nothing behind, a fetched file is renamed into place, and a
// body over the cap is refused.
TEST(Embedding, MissingFilesComeFromTheHub) {
    zevo::testing::TempHome home;
    zevo::testing::FakeHttpServer hub;
    setenv("ZEVO_MODEL_HUB_URL", hub.url().c_str(), 1);
    EXPECT_STREQ(std::getenv("HF_HUB_OFFLINE"), "1");
    EXPECT_STREQ(std::getenv("TRANSFORMERS_OFFLINE"), "1");
    const fs::path cache = home.path() / ".zevo/embedding_cache/nomic-embed-text-v1.5";
    const std::string prefix = "/nomic-ai/nomic-embed-text-v1.5/resolve/main/";

    auto m = embedding_model();  // the hub answers 404
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().rfind("Embedding model init failed: tokenizer.json indirilemedi: HTTP 404", 0), 0u) << m.error();
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_TRUE(fs::is_empty(cache));

    hub.on("GET", prefix + "tokenizer.json", zevo::testing::FakeAnswer::text("{}"));
    EXPECT_FALSE(fetch_embedding_files());  // model.onnx still 404
    EXPECT_EQ(zevo::base::read_file(cache / "tokenizer.json").value_or(""), "{}");
    EXPECT_FALSE(fs::exists(cache / "model.onnx"));
    EXPECT_FALSE(fs::exists(cache / "model.partial"));

    // Both fetched: what fails now is the runner on a file that is no model.
    hub.on("GET", prefix + "onnx/model.onnx", zevo::testing::FakeAnswer::text("not a model"));
    m = embedding_model();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().find("indirilemedi"), std::string::npos) << m.error();
    EXPECT_EQ(zevo::base::read_file(cache / "model.onnx").value_or(""), "not a model");
    const auto asked = hub.requests().size();
    EXPECT_FALSE(embedding_model());
    EXPECT_EQ(hub.requests().size(), asked);  // files in place are not fetched again
    fs::remove(cache / "model.onnx");

    // A tokenizer over its cap is refused the same way.
    fs::remove(cache / "tokenizer.json");
    hub.on("GET", prefix + "tokenizer.json",
           zevo::testing::FakeAnswer::text(std::string(kEmbeddingTokenizerMaxBytes + 1, 'x')));
    auto over = fetch_embedding_files();
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("over"), std::string::npos) << over.error();
    EXPECT_TRUE(fs::is_empty(cache));
    unsetenv("ZEVO_MODEL_HUB_URL");
}

TEST(Embedding, TinyEncoderVectorsMatchNumpy) {
    fs::path dir = make_tiny_bert();
    if (dir.empty()) ZEVO_SKIP_MISSING() << "python3 with numpy and onnx is needed";
    auto expected = nlohmann::json::parse(zevo::base::read_file(dir / "expected.json").value());
    auto wp = WordPiece::load_file(dir / "tokenizer.json");
    ASSERT_TRUE(wp) << wp.error();
    for (std::size_t i = 0; i < expected["texts"].size(); ++i)
        EXPECT_EQ(nlohmann::json((*wp)->encode(expected["texts"][i].get<std::string>())), expected["ids"][i]);

    auto model = EmbeddingModel::create(dir / "model.onnx", dir / "tokenizer.json");
    if (!model && model.error().find("açılamadı") != std::string::npos) ZEVO_SKIP_MISSING() << model.error();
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
