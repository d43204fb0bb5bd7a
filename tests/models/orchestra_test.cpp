/*
 * Checks how a request is sorted into a task, matched with a model and a team of agents and shown
 * as a pipeline, and how a chat prompt is cut to fit a context. The routing tests build a small
 * catalog on disk: manifests in the working folder describe the models, and part files in the
 * temporary home decide whether one is complete. Pipeline state persists between calls, so route
 * comes before finish and the snapshots are read in between. The prompt tests need no files and
 * compare exact byte budgets.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "builder/pipeline.hpp"
#include "models/orchestra.hpp"
#include "shards/assignment.hpp"
#include "support/temp_home.hpp"

using namespace zevo::models;
namespace fs = std::filesystem;

// The noun alone does not decide: "resim yap" asks to make a picture, "bu resimde ne var" asks
// about one, and "video izle" is neither. Lower-casing covers ASCII letters only, so "RESIM YAP"
// matches while "RESİM YAP", with its dotted capital, falls through to general.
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
    // Task names are case-sensitive. An unknown one gets a team with a Researcher in third place
    // instead of an error.
    EXPECT_EQ(agents_for_task("Code")[2].name, "Researcher");
    EXPECT_EQ(agents_for_task("image")[1].desc, "Crafts the image prompt");
    EXPECT_EQ(agents_for_task("vision").size(), 4u);
}

namespace {

// A working folder with a manifests folder; restores the previous working folder.
struct Catalog {
    // Member order matters: dir is built from home, and home is destroyed last, after the
    // destructor body has moved the working folder out of it.
    zevo::testing::TempHome home;
    fs::path old_cwd = fs::current_path();
    fs::path dir = home.path() / "work";
    Catalog() {
        fs::create_directories(dir / "manifests");
        // The manifests are looked up relative to the working folder, so changing it is what makes
        // this catalog visible to the code under test.
        fs::current_path(dir);
    }
    ~Catalog() { fs::current_path(old_cwd); }
    // Every part is 3 bytes with an inclusive range: part 0 covers 0 to 2, part 1 covers 3 to 5.
    // The total is set independently of the parts, so a test can rank models by size without
    // writing large files.
    void add(const std::string& id, std::uint64_t total, int parts = 1) {
        nlohmann::json m{{"model_id", id}, {"hf_repo", "org/" + id}, {"total_parts", parts}, {"total_bytes", total}};
        m["parts"] = nlohmann::json::array();
        for (int i = 0; i < parts; ++i)
            m["parts"].push_back({{"shard_id", id + "#" + std::to_string(i)}, {"file", "m.gguf"}, {"url", "u"},
                                  {"start", i * 3}, {"end", i * 3 + 2}, {"bytes", 3}});
        std::ofstream(dir / "manifests" / (id + ".json")) << m.dump();
    }
    // Writes "abc" for each part, exactly the 3 bytes the manifest promises, under the file name
    // safe_name gives the shard id. Calling it with a higher count rewrites the earlier parts and
    // adds the missing ones.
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
    // No vision model exists, so the brain model takes the task.
    EXPECT_EQ(model_for_task("vision")->model_id, "brain-x");
    cat.add("coder-a", 4);
    cat.add("coder-b", 9);
    // coder-a is smaller (4 against 9) but no longer mandatory, so it loses its place.
    cat.registry({{"coder-a", {{"mandatory", false}}}});
    EXPECT_EQ(model_for_task("code")->model_id, "coder-b");  // coder-b mandatory by default
    cat.registry({});
    EXPECT_EQ(model_for_task("code")->model_id, "coder-a");  // smallest mandatory
    cat.registry({{"coder-a", {{"mandatory", false}}}, {"coder-b", {{"mandatory", false}}}});
    EXPECT_EQ(model_for_task("code")->model_id, "coder-a");  // smallest of the role
    // Complete local copies change the rule: neither model is mandatory at this point, and now the
    // largest wins instead of the smallest.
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
    // This is the file of shard "coder-a#1". Four bytes instead of three make the model
    // incomplete: the size must match exactly, not just be reached.
    std::ofstream(zevo::shards::shards_dir() / "coder-a" / "coder-a_p1") << "abcd";
    EXPECT_FALSE(zevo::shards::model_complete("coder-a"));
    // A model without a manifest is not complete.
    EXPECT_FALSE(zevo::shards::model_complete("nope"));
}

TEST(Orchestra, RouteWritesPipelineAndFinishCompletesIt) {
    Catalog cat;
    // The catalog is still empty, so the general task names the brain as its model but reports it
    // as not available, and the executor is the fallback.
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
    // One routing stage followed by the six agents, which is why the first agent is at index 1.
    EXPECT_EQ(p->stages.size(), 7u);
    EXPECT_EQ(p->stages[0].detail, "Task: general → brain | executor: local brain (fallback)");
    EXPECT_EQ(p->stages[1].detail, "Analyzes the request (local brain took over)");
    EXPECT_EQ(p->stages[1].label, "🧠 Analyst");

    // With a complete specialist the note about the local brain disappears from the agent stages,
    // while the brain remains the orchestrator.
    cat.add("coder-z", 3);
    cat.hold("coder-z");
    r = route("kodumu debug et");
    EXPECT_EQ(r["executor"], "coder-z (specialist)");
    EXPECT_EQ(r["orchestrator"], "brain");
    p = zevo::builder::pipeline_snapshot();
    EXPECT_EQ(p->current, "Orchestra: 'code' → Code (specialist model ready)");
    EXPECT_EQ(p->stages[1].detail, "Analyzes the request");

    // A failed finish keeps the routing stage as done and marks the first agent stage as an error.
    // The pipeline stays active, and the percentage still goes to 100.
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
    // The two amounts are written only for the kind that needs them. In the initialiser the
    // available memory comes before the needed one, the reverse of the JSON order.
    EXPECT_EQ(to_json(VramCheckResult{VramCheckResult::Kind::InsufficientForBase}).dump(),
              R"({"status":"InsufficientForBase"})");
    EXPECT_EQ(to_json(VramCheckResult{VramCheckResult::Kind::InsufficientForModel, 3, 9}).dump(),
              R"({"status":"InsufficientForModel","needed_gb":9,"available_gb":3})");
}

namespace {

// Memory of every kind, each section in the order the store gives it.
ChatMemory sample_memory() {
    // Turns run from oldest to newest, notes and skills from newest to oldest. The flag that ends
    // each section differs accordingly, and cutting relies on it to find the oldest line at the
    // right end.
    ChatMemory m;
    m.turns = {"\n[TURNS]\n", {"User: t1 oldest\n", "Kavu: t2\n", "User: t3\n", "Kavu: t4 newest\n"}, false};
    m.notes = {"\n[NOTES]\n", {"- n2: newest note\n", "- n1: oldest note\n"}, true};
    m.skills = {"\n[SKILLS]\n", {"- s2 (knowledge): newer skill\n", "- s1 (knowledge): older skill\n"}, true};
    return m;
}

}  // namespace

// Memory goes in a fixed order: skills, turns, notes, then the live block. The sample has 8 lines,
// so cutting both skills and two turns makes 4, and all turns and the older note make 7. The live
// block is not counted as a line but reported separately.
TEST(ChatPrompt, MemoryIsCutOldestFirstAndTheMessageIsKeptWhole) {
    const std::string live = "\n\n[LIVE WEATHER]\nsunny\n";
    const std::string message = "What should I wear on Tuesday? ş€";
    struct Case {
        const char* name;
        std::vector<std::string> turns, notes, skills;
        bool live_kept;
        std::size_t lines_cut;
    };
    const ChatMemory full = sample_memory();
    const Case cases[] = {
        {"everything fits", full.turns.lines, full.notes.lines, full.skills.lines, true, 0},
        {"the older skill goes first", full.turns.lines, full.notes.lines, {"- s2 (knowledge): newer skill\n"}, true,
         1},
        {"then the skills and the oldest turns", {"User: t3\n", "Kavu: t4 newest\n"}, full.notes.lines, {}, true, 4},
        {"then the turns and the older note", {}, {"- n2: newest note\n"}, {}, true, 7},
        {"then all memory, the live block stays", {}, {}, {}, true, 8},
        {"then the live block: the message alone", {}, {}, {}, false, 8},
    };
    for (const auto& c : cases) {
        // The expected prompt is built from the lines that should survive, using the same
        // rendering functions, so the test pins down what is cut and not the wording around it.
        ChatMemory want = sample_memory();
        want.turns.lines = c.turns;
        want.notes.lines = c.notes;
        want.skills.lines = c.skills;
        const std::string expected = chat_prompt(render_memory(want) + (c.live_kept ? live : ""), message);
        // A context that holds exactly this prompt, 40 answer tokens and the reserve.
        const std::uint64_t context = estimated_tokens(expected) + 40 + kReservedPromptTokens;
        auto fit = fit_chat_prompt(sample_memory(), live, message, context, 40);
        ASSERT_TRUE(fit) << c.name << ": " << fit.error();
        EXPECT_EQ(fit->prompt, expected) << c.name;
        EXPECT_EQ(fit->answer_tokens, 40u) << c.name;
        EXPECT_EQ(fit->lines_cut, c.lines_cut) << c.name;
        EXPECT_EQ(fit->live_cut, !c.live_kept) << c.name;
        // One byte less cuts more (or, for the message alone, refuses it).
        auto tighter = fit_chat_prompt(sample_memory(), live, message, context - 1, 40);
        EXPECT_TRUE(!tighter || tighter->prompt.size() < expected.size()) << c.name;
        // Only the last case has nothing left to cut, so only there does one token less lead to a
        // refusal.
        EXPECT_EQ(tighter.ok(), c.live_kept) << c.name;
    }
    // Nothing to cut: the prompt is the message alone, as without memory.
    auto bare = fit_chat_prompt({}, "  \n", message, 4096, 512);
    // A live block of nothing but blanks counts as absent and adds no frame around the message.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->prompt, message);
}

TEST(ChatPrompt, AMessageThatAloneDoesNotFitIsRefused) {
    const std::string message(300, 'x');
    // 512 tokens of context: 256 for the answer, 8 reserved, 248 bytes for the prompt.
    auto refused = fit_chat_prompt(sample_memory(), "", message, 512, 512);
    ASSERT_FALSE(refused);
    // The answer asked for 512 tokens but gets half of the context, 256. Taking off the 8 reserved
    // leaves 248, and the estimate counts one token per byte.
    EXPECT_EQ(refused.error(),
              "message too long for the model: at most 248 bytes fit (a context of 512 tokens, 256 kept for the "
              "answer), this one has 300");
    // Exactly 248 bytes fit, at the price of all 8 memory lines and the live block. One byte more
    // is refused below.
    auto exact = fit_chat_prompt(sample_memory(), "live", std::string(248, 'x'), 512, 512);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->prompt, std::string(248, 'x'));
    EXPECT_EQ(exact->lines_cut, 8u);
    EXPECT_FALSE(fit_chat_prompt({}, "", std::string(249, 'x'), 512, 512));
    // A context too small for any prompt refuses every message.
    EXPECT_FALSE(fit_chat_prompt({}, "", "hi", 16, 512));
    // However large the context, the prompt is one command-line argument.
    EXPECT_FALSE(fit_chat_prompt({}, "", std::string(kMaxEnginePromptBytes + 1, 'x'), 1u << 30, 512));
    ChatMemory huge = sample_memory();
    // Each of the three notes is 100,008 bytes. Two skills, four turns and two notes make the 8
    // lines cut, so one large note remains under the limit.
    huge.notes.lines.assign(3, "- big: " + std::string(100'000, 'n') + "\n");
    auto capped = fit_chat_prompt(huge, "", "hi", 1u << 30, 512);
    ASSERT_TRUE(capped);
    EXPECT_LE(capped->prompt.size(), kMaxEnginePromptBytes);
    EXPECT_EQ(capped->lines_cut, 8u);  // the skills and turns first, then two of the notes
    EXPECT_NE(capped->prompt.find("- big: "), std::string::npos);
}

// The message is empty, so only the share of the answer is tested. Half of 512 limits the request
// to 256, while half of 4096 is 2048 and leaves 512 alone. Asking for 0, or halving a context of
// 1, would give no tokens, so the result is raised to 1.
TEST(ChatPrompt, TheAnswerKeepsAtMostHalfTheContext) {
    struct Case {
        std::uint64_t context;
        std::uint32_t asked, runs;
    };
    for (auto c : {Case{512, 512, 256}, Case{4096, 512, 512}, Case{32768, 1024, 1024}, Case{4096, 0, 1},
                   Case{1, 512, 1}}) {
        auto fit = fit_chat_prompt({}, "", "", c.context, c.asked);
        ASSERT_TRUE(fit) << c.context;
        EXPECT_EQ(fit->answer_tokens, c.runs) << c.context << " " << c.asked;
    }
}
