/*
 * Checks the stored chat history from saving to compaction: messages go in through
 * save_conversation or, for bulk and fixed timestamps, through direct SQL on the same database
 * file, and are read back through the public calls. Several checks compare the whole session list,
 * so a test must start with no conversations stored. Key changes are made between writes and
 * reads, because the keys present at each moment decide how a row is sealed and whether it can be
 * opened.
 */
#include "memory/conversations.hpp"

#include "memory/envelope.hpp"
#include "memory/sqlite_db.hpp"
#include "memory_fixture.hpp"

namespace zevo::testing {
namespace {

using namespace memory;

class ConversationsTest : public MemoryTest {
protected:
    std::vector<std::string> contents(const std::string& session, std::int64_t limit) {
        std::vector<std::string> out;
        // Kept in a local so the entries outlive the loop header that iterates over them.
        const auto history = get_conversation_history(session, limit);
        for (const auto& e : *history) out.push_back(e.content);
        return out;
    }
    // Many sealed messages in one transaction (fast set-up).
    void save_n(const std::string& session, int n, const std::string& content) {
        auto db = Db::open(local_memory_path());
        // Other connections see the rows only after COMMIT, so callers can read them once this
        // helper returns. A failed ASSERT leaves only the helper, not the calling test.
        ASSERT_TRUE(db->exec("BEGIN").ok());
        Stmt stmt(*db, "INSERT INTO conversations (role, content, session_id) VALUES ('user', ?1, ?2)");
        for (int i = 0; i < n; ++i) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            stmt.reset();
            // Direct SQL goes around save_conversation, so the text has to be sealed here.
            stmt.bind_text(1, mem_encrypt(content));
            stmt.bind_text(2, session);
            ASSERT_TRUE(stmt.run().ok());
        }
        ASSERT_TRUE(db->exec("COMMIT").ok());
    }
};

TEST_F(ConversationsTest, SaveHistorySessionsAndDelete) {
    auto a = save_conversation("user", "m1", "Kavu", "kavu-main");
    auto b = save_conversation("agent", "m2", "Kavu", "kavu-main");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_GT(*b, *a);
    EXPECT_EQ(contents("kavu-main", 50), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_TRUE(contents("default", 50).empty());
    const auto e = (*get_conversation_history("kavu-main", 1))[0];
    // The comparison is on dumped text, so field order counts too. The id and timestamp are
    // assigned on saving and are therefore taken from the results.
    EXPECT_EQ(to_json(e).dump(), nlohmann::ordered_json({{"id", *b}, {"role", "agent"}, {"content", "m2"},
                                                          {"agent_name", "Kavu"}, {"timestamp", e.timestamp},
                                                          {"session_id", "kavu-main"}})
                                     .dump());
    EXPECT_EQ(*get_all_sessions(), std::vector<std::string>{"kavu-main"});
    // Deleting an unknown session succeeds and leaves the others alone.
    EXPECT_TRUE(delete_conversation_session("nothing-here").ok());
    EXPECT_TRUE(delete_conversation_session("kavu-main").ok());
    EXPECT_TRUE(get_all_sessions()->empty());
}

TEST_F(ConversationsTest, LimitsAndStableOrderWithinOneSecond) {
    for (const char* m : {"1", "2", "3", "4", "5"}) ASSERT_TRUE(save_conversation("user", m, "Kavu", "s").ok());
    struct Case {
        std::int64_t limit;
        std::vector<std::string> expected;
    };
    // The limit picks the newest rows but returns them oldest first: 3 of 5 gives 3, 4, 5. Zero
    // gives nothing, and -1 means no limit.
    for (const auto& c : std::vector<Case>{{3, {"3", "4", "5"}}, {0, {}}, {-1, {"1", "2", "3", "4", "5"}},
                                           {9, {"1", "2", "3", "4", "5"}}})
        EXPECT_EQ(contents("s", c.limit), c.expected) << c.limit;
    // Rows of one second (same timestamp) keep their insert order.
    auto db = Db::open(local_memory_path());
    ASSERT_TRUE(db->exec("UPDATE conversations SET timestamp = '2026-01-01 00:00:00'").ok());
    EXPECT_EQ(contents("s", 2), (std::vector<std::string>{"4", "5"}));
}

TEST_F(ConversationsTest, SessionsNewestFirstAndMarkersWhenKeysAreGone) {
    auto db = Db::open(local_memory_path());
    // Direct SQL sets the timestamps a day apart; the contents are stored as plain text.
    ASSERT_TRUE(db->exec("INSERT INTO conversations (role, content, timestamp, session_id) VALUES "
                         "('user', 'a', '2026-01-01 00:00:00', 'old'), ('user', 'b', '2026-01-02 00:00:00', 'new')")
                    .ok());
    EXPECT_EQ(*get_all_sessions(), (std::vector<std::string>{"new", "old"}));
    // One history mixes machine-bound and USB-bound records; each read looks
    // for the keys afresh.
    ASSERT_TRUE(save_conversation("user", "machine", "Kavu", "usb").ok());
    insert_keys();
    ASSERT_TRUE(save_conversation("user", "bound 1", "Kavu", "usb").ok());
    ASSERT_TRUE(save_conversation("user", "bound 2", "Kavu", "usb").ok());
    remove_key_b();
    const std::string marker(MARKER_USB_KEY_REQUIRED);
    EXPECT_EQ(contents("usb", 5), (std::vector<std::string>{"machine", marker, marker}));
    // With the keys back the same rows open again, so the marker was only in the answer and never
    // replaced the stored text.
    insert_keys();
    EXPECT_EQ(contents("usb", 5), (std::vector<std::string>{"machine", "bound 1", "bound 2"}));
}

TEST_F(ConversationsTest, CompactionThresholds) {
    struct Case {
        const char* name;
        int messages;
        std::size_t total_bytes;
        bool compacts;
        std::size_t left;
    };
    // Compaction needs both more than 20 messages and more than 8000 bytes; it then keeps 20. The
    // sizes are those of the text before sealing.
    const std::vector<Case> cases = {
        {"21 messages, 8001 bytes", 21, 8001, true, 20},
        {"21 messages, 8000 bytes", 21, 8000, false, 21},
        {"20 messages, large", 20, 20000, false, 20},
    };
    for (const auto& c : cases) {
        // The case name doubles as the session id, which keeps the cases apart in one database.
        const std::string session = c.name;
        // First message carries the remainder so the total is exact.
        const std::size_t each = c.total_bytes / c.messages;
        // For 8000 bytes in 21 messages, each is 380 with 20 left over: one message of 400 plus 20
        // of 380.
        ASSERT_TRUE(save_conversation("user", std::string(each + c.total_bytes % c.messages, 'x'), "Kavu", session).ok());
        save_n(session, c.messages - 1, std::string(each, 'x'));
        EXPECT_EQ(*compact_session_if_needed(session), c.compacts) << c.name;
        EXPECT_EQ(get_conversation_history(session, -1)->size(), c.left) << c.name;
    }
    EXPECT_FALSE(*compact_session_if_needed("empty"));
}

TEST_F(ConversationsTest, CompactionCountsUtf8BytesAndKeepsTheNewest) {
    // 21 messages of 200 two-byte characters: 8,400 bytes, but 4,200 characters.
    const std::string two_byte = "ç";
    std::string content;
    for (int i = 0; i < 200; ++i) content += two_byte;
    // These 20 messages hold 400 bytes each; with the 4 bytes of "last" the session has 8004 bytes
    // but only 4004 characters, so counting characters would not compact it.
    save_n("u", 20, content);
    ASSERT_TRUE(save_conversation("user", "last", "Kavu", "u").ok());
    EXPECT_TRUE(*compact_session_if_needed("u"));
    const auto left = contents("u", -1);
    ASSERT_EQ(left.size(), 20u);
    EXPECT_EQ(left.back(), "last");
}

TEST_F(ConversationsTest, CompactionOfSixHundredMessagesWorksInWindows) {
    save_n("big", 600, std::string(100, 'x'));
    // One call removes 480 of the 600 rows. The 120 left still hold 12000 bytes, so a second call
    // compacts again, down to 20.
    EXPECT_TRUE(*compact_session_if_needed("big"));
    EXPECT_EQ(get_conversation_history("big", -1)->size(), 120u);
    EXPECT_TRUE(*compact_session_if_needed("big"));
    EXPECT_EQ(get_conversation_history("big", -1)->size(), 20u);
}

}  // namespace
}  // namespace zevo::testing
