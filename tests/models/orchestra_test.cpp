#include <gtest/gtest.h>

#include <fstream>

#include "builder/pipeline.hpp"
#include "models/orchestra.hpp"
#include "shards/assignment.hpp"
#include "support/temp_home.hpp"

using namespace zevo::models;
namespace fs = std::filesystem;

TEST(Orchestra, ClassifyTask) {
    struct Case { const char* text; const char* kind; };
    for (auto c : {Case{"Bir logo tasarla", "image"}, Case{"make a video of a cat", "video"},
                   Case{"video izle", "general"}, Case{"animate this", "video"}, Case{"bu resimde ne var", "vision"},
                   Case{"resim yap", "image"}, Case{"describe image", "vision"}, Case{"kodumu debug et", "code"},
                   Case{"merhaba", "general"}, Case{"RESİM YAP", "general"}, Case{"RESIM YAP", "image"},
                   Case{"filmler üret", "video"}, Case{"yapay zeka videosu", "video"}, Case{"ÇİZİM", "general"},
                   Case{"FOTOĞRAF", "vision"}, Case{"Write PYTHON", "code"}})
        EXPECT_EQ(classify_task(c.text), c.kind) << c.text;
}

TEST(Orchestra, AgentsForTask) {
    EXPECT_EQ(agents_for_task("code").size(), 6u);
    EXPECT_EQ(agents_for_task("code")[2].name, "Coder");
    EXPECT_EQ(agents_for_task("Code")[2].name, "Researcher");
    EXPECT_EQ(agents_for_task("image")[1].desc, "Crafts the image prompt");
    EXPECT_EQ(agents_for_task("vision").size(), 4u);
}

namespace {

// A working folder with a manifests folder; restores the previous working folder.
struct Catalog {
    zevo::testing::TempHome home;
    fs::path old_cwd = fs::current_path();
    fs::path dir = home.path() / "work";
    Catalog() {
        fs::create_directories(dir / "manifests");
        fs::current_path(dir);
    }
    ~Catalog() { fs::current_path(old_cwd); }
    void add(const std::string& id, std::uint64_t total, int parts = 1) {
        nlohmann::json m{{"model_id", id}, {"hf_repo", "org/" + id}, {"total_parts", parts}, {"total_bytes", total}};
        m["parts"] = nlohmann::json::array();
        for (int i = 0; i < parts; ++i)
            m["parts"].push_back({{"shard_id", id + "#" + std::to_string(i)}, {"file", "m.gguf"}, {"url", "u"},
                                  {"start", i * 3}, {"end", i * 3 + 2}, {"bytes", 3}});
        std::ofstream(dir / "manifests" / (id + ".json")) << m.dump();
    }
    void hold(const std::string& id, int parts = 1) {
        fs::create_directories(zevo::shards::shards_dir() / id);
        for (int i = 0; i < parts; ++i)
            std::ofstream(zevo::shards::shards_dir() / id / zevo::shards::safe_name(id + "#" + std::to_string(i)))
                << "abc";
    }
    void registry(const nlohmann::json& r) { std::ofstream(dir / "manifests" / "_registry.json") << r.dump(); }
};

}  // namespace

TEST(Orchestra, ModelChoiceRules) {
    Catalog cat;
    EXPECT_EQ(model_for_task("code"), std::nullopt);
    cat.add("brain-x", 10);
    EXPECT_EQ(model_for_task("vision")->model_id, "brain-x");
    cat.add("coder-a", 4);
    cat.add("coder-b", 9);
    cat.registry({{"coder-a", {{"mandatory", false}}}});
    EXPECT_EQ(model_for_task("code")->model_id, "coder-b");  // coder-b mandatory by default
    cat.registry({});
    EXPECT_EQ(model_for_task("code")->model_id, "coder-a");  // smallest mandatory
    cat.registry({{"coder-a", {{"mandatory", false}}}, {"coder-b", {{"mandatory", false}}}});
    EXPECT_EQ(model_for_task("code")->model_id, "coder-a");  // smallest of the role
    cat.hold("coder-a");
    cat.hold("coder-b");
    auto c = model_for_task("code");
    EXPECT_EQ(c->model_id, "coder-b");  // largest complete
    EXPECT_EQ(c->hf_repo, "org/coder-b");
    EXPECT_EQ(c->label, "Code");
    EXPECT_EQ(c->icon, "💻");
    cat.add("coder-c", 9);
    cat.hold("coder-c");
    EXPECT_EQ(model_for_task("code")->model_id, "coder-c");  // equal size: the later
}

TEST(Orchestra, CompletenessNeedsEveryPartWithItsSize) {
    Catalog cat;
    cat.add("coder-a", 6, 2);
    cat.hold("coder-a", 1);
    EXPECT_FALSE(zevo::shards::model_complete("coder-a"));
    cat.hold("coder-a", 2);
    EXPECT_TRUE(zevo::shards::model_complete("coder-a"));
    std::ofstream(zevo::shards::shards_dir() / "coder-a" / "coder-a_p1") << "abcd";
    EXPECT_FALSE(zevo::shards::model_complete("coder-a"));
    EXPECT_FALSE(zevo::shards::model_complete("nope"));
}

TEST(Orchestra, RouteWritesPipelineAndFinishCompletesIt) {
    Catalog cat;
    auto r = route("merhaba");
    EXPECT_EQ(r["task"], "general");
    EXPECT_EQ(r["model_id"], "brain");
    EXPECT_EQ(r["role"], "Main Intelligence");
    EXPECT_EQ(r["available"], false);
    EXPECT_EQ(r["executor"], "local brain (fallback)");
    EXPECT_EQ(r["orchestrator"], "brain");
    EXPECT_EQ(r["agents"].size(), 6u);
    EXPECT_EQ(r.begin().key(), "agents");

    auto p = zevo::builder::pipeline_snapshot();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->active);
    EXPECT_FALSE(p->done);
    EXPECT_EQ(p->project, "🧠 Main Intelligence → brain");
    EXPECT_EQ(p->stages.size(), 7u);
    EXPECT_EQ(p->stages[0].detail, "Task: general → brain | executor: local brain (fallback)");
    EXPECT_EQ(p->stages[1].detail, "Analyzes the request (local brain took over)");
    EXPECT_EQ(p->stages[1].label, "🧠 Analyst");

    cat.add("coder-z", 3);
    cat.hold("coder-z");
    r = route("kodumu debug et");
    EXPECT_EQ(r["executor"], "coder-z (specialist)");
    EXPECT_EQ(r["orchestrator"], "brain");
    p = zevo::builder::pipeline_snapshot();
    EXPECT_EQ(p->current, "Orchestra: 'code' → Code (specialist model ready)");
    EXPECT_EQ(p->stages[1].detail, "Analyzes the request");

    finish(false);
    p = zevo::builder::pipeline_snapshot();
    EXPECT_EQ(p->current, "Error");
    EXPECT_EQ(p->stages[0].status, "done");
    EXPECT_EQ(p->stages[1].status, "error");
    EXPECT_TRUE(p->active);
    EXPECT_EQ(p->percent, 100);
}

TEST(Orchestra, LastOrchestraAndVramJson) {
    set_last_orchestra("code", "coder-a");
    EXPECT_EQ(last_orchestra()->second, "coder-a");
    EXPECT_EQ(to_json(VramCheckResult{VramCheckResult::Kind::InsufficientForBase}).dump(),
              R"({"status":"InsufficientForBase"})");
    EXPECT_EQ(to_json(VramCheckResult{VramCheckResult::Kind::InsufficientForModel, 3, 9}).dump(),
              R"({"status":"InsufficientForModel","needed_gb":9,"available_gb":3})");
}
