// The stored-text cap and the answer budget of the lists built from stored texts.
#include "memory/text_limits.hpp"

#include <functional>

#include "memory/agent_tasks.hpp"
#include "memory/conversations.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "memory/vector_memory.hpp"
#include "memory_fixture.hpp"

namespace zevo::testing {
namespace {

using namespace memory;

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

}  // namespace
}  // namespace zevo::testing
