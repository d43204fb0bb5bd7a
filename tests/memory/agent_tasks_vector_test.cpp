#include <random>

#include "memory/agent_tasks.hpp"
#include "memory/envelope.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/vector_memory.hpp"
#include "base/time_fmt.hpp"
#include "memory_fixture.hpp"

namespace zevo::testing {
namespace {

using namespace memory;

AgentTask task(const std::string& id, const std::string& status, std::optional<std::string> next_run) {
    AgentTask t;
    t.id = id;
    t.name = "n-" + id;
    t.task_type = "email";
    t.target = "to@example.org";
    t.payload = "body";
    t.status = status;
    t.next_run = std::move(next_run);
    return t;
}

std::vector<std::string> ids(const Result<std::vector<AgentTask>>& r) {
    std::vector<std::string> out;
    for (const auto& t : *r) out.push_back(t.id);
    std::sort(out.begin(), out.end());
    return out;
}

class AgentTasksTest : public MemoryTest {};

TEST_F(AgentTasksTest, SaveReplacesWholeRowAndJsonShape) {
    auto done = task("t", "completed", "2020-01-01 00:00:00");
    done.last_run_result = "ok";
    ASSERT_TRUE(save_agent_task(done).ok());
    ASSERT_TRUE(save_agent_task(task("t", "pending", std::nullopt)).ok());
    auto list = list_agent_tasks();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(to_json((*list)[0]).dump(),
              R"({"id":"t","name":"n-t","description":null,"task_type":"email","target":"to@example.org",)"
              R"("payload":"body","cron_expression":null,"next_run":null,"status":"pending","last_run_result":null})");
}

TEST_F(AgentTasksTest, DueRule) {
    const auto now = base::now();
    const std::string past = base::sql_datetime_local(now - std::chrono::hours(1));
    const std::string future = base::sql_datetime_local(now + std::chrono::hours(3));
    const std::string this_minute = base::sql_datetime_local(now).substr(0, 16);
    const std::string today_iso = base::sql_datetime_local(now).substr(0, 10) + "T00:00:00";
    for (const auto& t : {task("no-next-run", "pending", std::nullopt), task("past", "pending", past),
                          task("future", "pending", future), task("minute", "pending", this_minute),
                          task("iso-today", "pending", today_iso), task("Pending", "Pending", past),
                          task("PENDING", "PENDING", past), task("blank", " pending", past),
                          task("done", "completed", past)})
        ASSERT_TRUE(save_agent_task(t).ok());
    EXPECT_EQ(ids(get_due_tasks()), (std::vector<std::string>{"minute", "no-next-run", "past"}));
    // The full list puts tasks without next_run first.
    EXPECT_EQ((*list_agent_tasks())[0].id, "no-next-run");
    // An update without a next run clears it; set to pending again the task is due at once.
    ASSERT_TRUE(update_task_status("future", "pending", std::string("ran"), std::nullopt).ok());
    EXPECT_EQ(ids(get_due_tasks()), (std::vector<std::string>{"future", "minute", "no-next-run", "past"}));
    EXPECT_TRUE(update_task_status("nobody", "pending", std::nullopt, std::nullopt).ok());
    EXPECT_TRUE(delete_agent_task("nobody").ok());
    EXPECT_TRUE(delete_agent_task("past").ok());
    EXPECT_EQ(list_agent_tasks()->size(), 8u);
}

TEST_F(AgentTasksTest, SealedColumnsAndMarkersWithoutKeys) {
    insert_keys();
    ASSERT_TRUE(save_agent_task(task("t", "pending", std::nullopt)).ok());
    {
        auto db = Db::open(local_memory_path());
        Stmt stmt(*db, "SELECT target, payload FROM agent_tasks");
        ASSERT_EQ(stmt.step(), SQLITE_ROW);
        EXPECT_TRUE(stmt.text(0)->starts_with("enc:v2:"));
        EXPECT_TRUE(stmt.text(1)->starts_with("enc:v2:"));
    }
    remove_key_b();
    auto list = list_agent_tasks();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ((*list)[0].target, MARKER_USB_KEY_REQUIRED);
    EXPECT_EQ((*list)[0].payload, MARKER_USB_KEY_REQUIRED);
}

class VectorMemoryTest : public MemoryTest {
protected:
    std::vector<std::pair<std::string, double>> search(const std::vector<float>& q, std::uint64_t limit) {
        auto r = search_vector_memory(q, limit);
        EXPECT_TRUE(r.ok()) << r.error();
        std::vector<std::pair<std::string, double>> out;
        for (const auto& e : *r) out.emplace_back(e.content, e.similarity);
        return out;
    }
};

TEST_F(VectorMemoryTest, EncodingIsBigEndianAndIgnoresTrailingBytes) {
    EXPECT_EQ(encode_embedding({1.0f, -2.0f}), (std::vector<std::uint8_t>{0x3f, 0x80, 0, 0, 0xc0, 0, 0, 0}));
    EXPECT_EQ(decode_embedding({0x3f, 0x80, 0, 0, 0xc0, 0, 0, 0, 1, 2}), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_TRUE(encode_embedding({}).empty());
}

TEST_F(VectorMemoryTest, SearchCases) {
    ASSERT_TRUE(save_vector_memory("exact-0.6", {3, 4}).ok());        // (1,0): 0.6
    ASSERT_TRUE(save_vector_memory("same-a", {1, 0}).ok());           // 1.0
    ASSERT_TRUE(save_vector_memory("same-b", {2, 0}).ok());           // 1.0, later id
    ASSERT_TRUE(save_vector_memory("negative", {-1, 0}).ok());
    ASSERT_TRUE(save_vector_memory("zero", {0, 0}).ok());
    ASSERT_TRUE(save_vector_memory("other-length", {1, 0, 0}).ok());
    ASSERT_TRUE(save_vector_memory("empty", {}).ok());
    ASSERT_TRUE(save_vector_memory("enc:v1:00", {1, 0}).ok());        // returned raw
    ASSERT_TRUE(save_vector_memory("low", {1, 99}).ok());             // ~0.0101
    const auto all = search({1, 0}, 10);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].first, "same-a");
    EXPECT_EQ(all[1].first, "same-b");
    EXPECT_EQ(all[2].first, "enc:v1:00");
    EXPECT_EQ(all[3].first, "exact-0.6");
    EXPECT_DOUBLE_EQ(all[3].second, 0.6);
    EXPECT_EQ(search({1, 0}, 0).size(), 0u);
    EXPECT_EQ(search({1, 0}, 2).size(), 2u);
    EXPECT_TRUE(search({}, 10).empty());
    EXPECT_TRUE(search({0, 0}, 10).empty());
    EXPECT_EQ(search({1, 0, 0}, 10).size(), 1u);
}

TEST_F(VectorMemoryTest, SimilarityCutIsStrict) {
    // (1,0,0,0) against (1,7,7,1): dot 1, magnitudes 1 and 10, similarity exactly 0.1.
    ASSERT_EQ(*cosine_similarity({1, 0, 0, 0}, {1, 7, 7, 1}), 0.1);
    ASSERT_TRUE(save_vector_memory("at-cut", {1, 7, 7, 1}).ok());
    ASSERT_TRUE(save_vector_memory("above-cut", {1, 7, 7, 0.5f}).ok());
    const auto hits = search({1, 0, 0, 0}, 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, "above-cut");
}

// The kept copy answers exactly as the full scan: same rows, same order, the
// same similarity values, before and after writes through save_vector_memory
// and through another connection (an insert, and an update that leaves the
// row count and file size as they were).
TEST_F(VectorMemoryTest, KeptCopyAnswersAsTheFullScan) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> small(-3, 3);
    std::normal_distribution<float> normal;
    auto random_vector = [&](std::size_t n, bool integral) {
        std::vector<float> v(n);
        for (auto& x : v) x = integral ? static_cast<float>(small(rng)) : normal(rng);
        return v;
    };
    // Integral rows give many exact ties; scaled copies tie exactly in the cosine too.
    // Written in one transaction (row by row the test would wait on the disk).
    auto other = Db::open(local_memory_path());
    ASSERT_TRUE(other.ok());
    auto insert_row = [&](const std::string& content, const std::vector<float>& v) {
        const auto blob = encode_embedding(v);
        Stmt insert(*other, "INSERT INTO vector_memory (content, embedding) VALUES (?1, ?2)");
        insert.bind_text(1, content);
        insert.bind_blob(2, blob.data(), blob.size());
        ASSERT_TRUE(insert.run().ok());
    };
    ASSERT_TRUE(other->exec("BEGIN").ok());
    for (int i = 0; i < 400; ++i) {
        auto v = random_vector(24, i % 2 == 0);
        insert_row("row-" + std::to_string(i), v);
        if (i % 7 == 0) {
            for (auto& x : v) x *= 2;
            insert_row("twice-" + std::to_string(i), v);
        }
    }
    insert_row("short", random_vector(8, false));
    ASSERT_TRUE(other->exec("COMMIT").ok());
    const std::vector<std::vector<float>> queries = {random_vector(24, true), random_vector(24, false),
                                                     random_vector(8, false), std::vector<float>(24, 0.0f)};
    auto same_as_scan = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& q : queries)
            for (std::uint64_t limit : {0u, 1u, 5u, 37u, 100000u}) {
                auto fast = search_vector_memory(q, limit);
                auto scan = search_vector_memory_full_scan(q, limit);
                ASSERT_TRUE(fast.ok() && scan.ok());
                ASSERT_EQ(fast->size(), scan->size()) << "limit " << limit;
                for (std::size_t i = 0; i < fast->size(); ++i) {
                    EXPECT_EQ((*fast)[i].content, (*scan)[i].content) << "limit " << limit << " at " << i;
                    EXPECT_EQ((*fast)[i].similarity, (*scan)[i].similarity);
                }
            }
    };
    same_as_scan("first queries");
    same_as_scan("from the kept copy");
    ASSERT_TRUE(save_vector_memory("ours", queries[0]).ok());
    EXPECT_EQ(search_vector_memory(queries[0], 1)->at(0).content, "ours");
    same_as_scan("after our own write");

    insert_row("elsewhere", queries[1]);
    EXPECT_EQ(search_vector_memory(queries[1], 1)->at(0).content, "elsewhere");
    same_as_scan("after an insert from another connection");

    // Same length, same row count: only the contents of the file change.
    Stmt update(*other, "UPDATE vector_memory SET embedding = ?1 WHERE content = 'row-3'");
    const auto turned = encode_embedding(queries[1]);
    update.bind_blob(1, turned.data(), turned.size());
    ASSERT_TRUE(update.run().ok());
    const auto top = search_vector_memory(queries[1], 2);
    ASSERT_EQ(top->size(), 2u);
    EXPECT_EQ(top->at(0).content, "row-3");  // the same vector as 'elsewhere', an earlier row
    EXPECT_EQ(top->at(1).content, "elsewhere");
    same_as_scan("after an update from another connection");
}

TEST_F(VectorMemoryTest, GraphAndStepErrors) {
    for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(save_vector_memory(t, {1}).ok());
    ASSERT_TRUE(save_vector_memory(mem_encrypt("sealed"), {1}).ok());
    auto g = graph_vector_memory(250);
    ASSERT_EQ(g->size(), 4u);
    EXPECT_EQ((*g)[0].second, "sealed");
    EXPECT_EQ((*g)[3].second, "a");
    EXPECT_GT((*g)[0].first, (*g)[3].first);
    EXPECT_EQ(graph_vector_memory(-1)->size(), 4u);
    EXPECT_TRUE(graph_vector_memory(0)->empty());
    // A store that can no longer be read (a writer cannot lock readers out
    // any more, so the file is replaced by one that is not a database): the
    // search reports the error instead of the answer of a copy kept earlier.
    ASSERT_TRUE(search_vector_memory({1}, 5).ok());
    const fs::path broken = local_memory_path().string() + ".broken";
    write_bytes(broken, 4096, 'x');
    fs::rename(broken, local_memory_path());
    auto r = search_vector_memory({1}, 5);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("not a database"), std::string::npos) << r.error();
}

// An embedding longer than the model's is refused; searches and the graph
// read answer at most 4 MiB of JSON, best (or newest) first, from either the
// kept copy or the full scan.
TEST_F(VectorMemoryTest, EmbeddingsAndAnswersAreBounded) {
    EXPECT_EQ(save_vector_memory("long", std::vector<float>(MAX_EMBEDDING_VALUES + 1, 1.0f)).error(),
              "embedding too large: at most 768 values");
    const std::vector<float> v(MAX_EMBEDDING_VALUES, 1.0f);
    for (int i = 0; i < 8; ++i) {
        std::vector<float> e = v;
        e[0] = 1.0f + static_cast<float>(i);  // later rows a little further from the query
        ASSERT_TRUE(save_vector_memory(std::string(MAX_STORED_TEXT_BYTES, static_cast<char>('a' + i)), e).ok());
    }
    std::vector<float> far = v;
    far[0] = 100.0f;  // ranked last; 6 MiB as JSON
    ASSERT_TRUE(save_vector_memory(std::string(MAX_STORED_TEXT_BYTES, '\x01'), far).ok());
    for (int round = 0; round < 2; ++round) {  // the scan that makes the copy, then the copy
        for (const auto& r : {search_vector_memory(v, 100), search_vector_memory_full_scan(v, 100)}) {
            ASSERT_TRUE(r.ok()) << r.error();
            std::string firsts;
            for (const auto& e : *r) firsts += e.content.front();
            EXPECT_EQ(firsts, "abc");  // three texts of 1 MiB fit, a fourth does not
        }
    }
    auto g = graph_vector_memory(-1);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->size(), 4u);  // the newest rows until 4 MiB of text
}

}  // namespace
}  // namespace zevo::testing

namespace zevo::testing {
namespace {

TEST(AgentTaskJsonTest, StrictReading) {
    using memory::agent_task_from_json;
    auto ok = agent_task_from_json(
        R"({"id":"t","name":"n","task_type":"email","target":"a","payload":"b","status":"pending","next_run":null,"x":1})");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_FALSE(ok->next_run);
    EXPECT_FALSE(ok->description);
    auto missing = agent_task_from_json(R"({"id":"t","name":"n","task_type":"email","target":"a","payload":"b"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("missing field `status`"), std::string::npos) << missing.error();
    auto dup = agent_task_from_json(
        R"({"id":"t","id":"u","name":"n","task_type":"e","target":"a","payload":"b","status":"pending"})");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().find("duplicate field `id`"), std::string::npos) << dup.error();
}

}  // namespace
}  // namespace zevo::testing
