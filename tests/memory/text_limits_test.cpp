// The stored-text cap and the answer budget of the lists built from stored texts.
#include "memory/text_limits.hpp"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "memory/agent_tasks.hpp"
#include "memory/conversations.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "memory/vector_memory.hpp"
#include "memory_fixture.hpp"

namespace zevo::testing {
namespace {

using namespace memory;
using namespace std::string_literals;

class TextLimitsTest : public MemoryTest {};

// Just under the cap: four such texts fit one answer, a fifth does not.
const std::size_t kLarge = MAX_STORED_TEXT_BYTES - 1000;

Status as_status(const Result<std::int64_t>& saved) { return saved ? Status::success() : Status::fail(saved.error()); }

std::string large(int i) { return std::string(kLarge, static_cast<char>('a' + i)); }

// Each list, filled with seven large texts, holds only the first four in its
// own order and stops there. `fill` stores text i; `read` gives the first
// letter of each large text listed, in the list's order.
TEST_F(TextLimitsTest, ListsHoldWhatFitsTheAnswerBudgetInTheirOrder) {
    struct Case {
        const char* name;
        std::function<Status(int, const std::string&)> fill;
        std::function<std::string()> read;
        const char* expected;  // empty: the list orders ties by nothing; only its size is known
    };
    const std::vector<Case> cases = {
        {"conversation history, newest last",
         [](int, const std::string& text) { return as_status(save_conversation("user", text, "Kavu", "s")); },
         [] {
             std::string out;
             const auto rows = get_conversation_history("s", 50);
             for (const auto& e : *rows) out += e.content.front();
             return out;
         },
         "defg"},
        {"notes, newest first",
         [](int i, const std::string& text) { return memory_store_local("k" + std::to_string(i), text, "general"); },
         [] {
             std::string out;
             const auto rows = memory_list_local(std::nullopt);
             for (const auto& e : *rows) out += e.value.front();
             return out;
         },
         "gfed"},
        {"tasks, earliest next run first",
         [](int i, const std::string& text) {
             AgentTask t;
             t.id = "t" + std::to_string(i);
             t.name = "n";
             t.task_type = "email";
             t.target = "to@example.org";
             t.payload = text;
             t.status = "pending";
             t.next_run = "2030-01-0" + std::to_string(i + 1) + " 10:00";
             return save_agent_task(t);
         },
         [] {
             std::string out;
             const auto rows = list_agent_tasks();
             for (const auto& t : *rows) out += t.payload.front();
             return out;
         },
         "abcd"},
        {"skills",
         [](int i, const std::string& text) {
             SharedSkill s;
             s.skill_id = "s" + std::to_string(i);
             s.skill_type = "tip";
             s.name = "n";
             s.description = "d";
             s.payload_json = text;
             s.version = 1;
             s.source_agent = "a";
             return shared_memory_store_skill(s);
         },
         [] {
             std::string out;
             const auto rows = shared_memory_list_skills(std::nullopt);
             for (const auto& s : *rows) out += s.payload_json.front();
             return out;
         },
         ""},
        {"sessions",
         [](int, const std::string& text) { return as_status(save_conversation("user", "m", "Kavu", text)); },
         [] {
             std::string out;
             const auto rows = get_all_sessions();
             for (const auto& s : *rows) out += s.front();
             return out;
         },
         ""},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(c.fill(i, large(i)).ok()) << c.name << " " << i;
        const std::string listed = c.read();
        if (*c.expected) EXPECT_EQ(listed, c.expected) << c.name;
        EXPECT_EQ(listed.size(), 4u) << c.name;
    }
}

// The stores refuse a text over the cap themselves (the command interface
// reaches them without the HTTP routes), naming the field and the limit.
TEST_F(TextLimitsTest, StoresRefuseATextOverTheCap) {
    const std::string over(MAX_STORED_TEXT_BYTES + 1, 'x');
    AgentTask task;
    task.id = "t";
    task.name = "n";
    task.task_type = "email";
    task.target = over;
    task.status = "pending";
    struct Case {
        const char* name;
        Status status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"conversation role", as_status(save_conversation(over, "m", "Kavu", "s")),
         "role too large: at most 1048576 bytes"},
        {"note key", memory_store_local(over, "v", "general"), "key too large: at most 1048576 bytes"},
        {"task target", save_agent_task(task), "target too large: at most 1048576 bytes"},
        {"vector memory content", save_vector_memory(over, {1.0f}), "content too large: at most 1048576 bytes"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status.ok()) << c.name;
        EXPECT_EQ(c.status.error(), c.error) << c.name;
        EXPECT_TRUE(is_text_too_large(c.status.error())) << c.name;
    }
    EXPECT_TRUE(get_conversation_history("s", 50)->empty());
    EXPECT_TRUE(memory_list_local(std::nullopt)->empty());
    EXPECT_TRUE(list_agent_tasks()->empty());
    EXPECT_FALSE(is_text_too_large("Yerel yazma hatası: value too large: at most 1048576 bytes"));
}

// The answer budget counts each text as the JSON writer writes it.
TEST(TextLimits, JsonTextSizeIsTheWrittenSize) {
    const std::vector<std::string> texts = {"",          "plain",        "quote \" and \\ slash", "\n\r\t\b\f",
                                            "\x01\x1f",  "ç ü € 😀",     "bad \xff\xfe byte",     "\x7f del",
                                            "a\0b"s};
    for (const auto& t : texts)
        EXPECT_EQ(json_text_size(t), nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size())
            << t;
    // Four messages of 1 MiB of control characters no longer make a 24 MiB list.
    AnswerBudget budget;
    EXPECT_FALSE(budget.take({std::string(MAX_STORED_TEXT_BYTES, '\x01')}));
    EXPECT_FALSE(budget.take({"x"}));  // the list ended
}

// The doors' check reads a body without building it and names the field
// that holds the first text over the cap, escapes decoded.
TEST(TextLimits, OversizeTextsInABodyAreFoundWithoutParsingIt) {
    const std::string over(MAX_STORED_TEXT_BYTES + 1, 'x');
    const std::string at(MAX_STORED_TEXT_BYTES, 'x');
    const std::string pad = "\"pad\":\"" + std::string(MAX_STORED_TEXT_BYTES, 'p') + "\",";  // bodies past the cap
    // 2^20 bytes as "\u00e7" escapes decode to 2 bytes each: over the cap.
    std::string escaped;
    for (std::size_t i = 0; i < MAX_STORED_TEXT_BYTES / 2 + 1; ++i) escaped += "\\u00e7";
    std::string pairs;  // surrogate pairs: 4 bytes each
    for (std::size_t i = 0; i < MAX_STORED_TEXT_BYTES / 4; ++i) pairs += "\\ud83d\\ude00";
    struct Case {
        std::string body;
        std::string inputs;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"{" + pad + "\"prompt\":\"" + over + "\"}", "", "prompt too large: at most 1048576 bytes"},
        {"{" + pad + "\"prompt\":\"" + at + "\"}", "", std::nullopt},
        {"{" + pad + "\"steps\":[{\"kind\":\"k\",\"text\":\"" + over + "\"}]}", "", "text too large: at most 1048576 bytes"},
        {"{" + pad + "\"tags\":[\"a\",\"" + over + "\"]}", "", "tags too large: at most 1048576 bytes"},
        {"{" + pad + "\"image\":\"" + over + "\",\"q\":\"s\"}", "image", std::nullopt},
        {"{" + pad + "\"image\":\"" + over + "\",\"q\":\"" + over + "\"}", "image,q", std::nullopt},
        {"{" + pad + "\"q\":\"" + over + "\"}", "image", "q too large: at most 1048576 bytes"},
        {"{" + pad + "\"a\":\"" + escaped + "\"}", "", "a too large: at most 1048576 bytes"},
        {"{" + pad + "\"a\":\"" + pairs + "\"}", "", std::nullopt},
        {"{" + pad + "\"a\":\"" + pairs + "x\"}", "", "a too large: at most 1048576 bytes"},
        {"{" + pad + "\"" + over + "\":1}", "", "key too large: at most 1048576 bytes"},
        {"\"" + over + "\"", "", "body too large: at most 1048576 bytes"},
        {"{" + pad + "\"a\":\"" + over + "\"}", "*", std::nullopt},
        {over, "", std::nullopt},  // not JSON: its route refuses it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oversize_text_in_body(c.body, c.inputs), c.error) << c.body.substr(c.body.size() - 40);
        const auto parsed = nlohmann::json::parse(c.body, nullptr, false);
        if (!parsed.is_discarded() && c.body.find("\\u") == std::string::npos)
            EXPECT_EQ(oversize_text_in_value(parsed, c.inputs), c.error);
    }
}

}  // namespace
}  // namespace zevo::testing
