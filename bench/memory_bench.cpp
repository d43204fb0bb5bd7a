// Memory store timings: vector search over 10,000 rows of 768 values (the
// kept in-memory copy after the first query, beside the full scan that reads
// every row, and whether both give the same top-k), conversation save +
// history of 50, compaction of a 600-message session.
// Runs in a temporary HOME; prints one table. Usage: memory_bench [--check]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_goals.hpp"
#include "memory/conversations.hpp"
#include "memory/envelope.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/stores.hpp"
#include "memory/vector_memory.hpp"
#include "platform/volumes.hpp"

namespace fs = std::filesystem;
using namespace zevo::memory;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Needs at least one run. One run returns that single time, 21 return index 10, the exact middle,
// and 20 return the upper of the two middle ones.
template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The tables must exist already. The fixed seed gives the same rows in each run, and one
// transaction around the inserts spares a commit per row.
void fill_vectors(int rows, int dims) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist;
    auto db = Db::open(local_memory_path());
    (void)db->exec("BEGIN");
    Stmt stmt(*db, "INSERT INTO vector_memory (content, embedding) VALUES (?1, ?2)");
    std::vector<float> v(dims);
    for (int r = 0; r < rows; ++r) {
        for (auto& x : v) x = dist(rng);
        const auto blob = encode_embedding(v);
        // A stepped statement must be reset before SQLite accepts new bindings, so this comes
        // before both binds.
        stmt.reset();
        stmt.bind_text(1, "row " + std::to_string(r));
        stmt.bind_blob(2, blob.data(), blob.size());
        (void)stmt.run();
    }
    (void)db->exec("COMMIT");
}

// Inserts directly into the table instead of calling save_conversation, which keeps the setup to
// plain inserts in one transaction. The content still goes through mem_encrypt, once per message.
void fill_session(const std::string& session, int messages, std::size_t bytes) {
    auto db = Db::open(local_memory_path());
    (void)db->exec("BEGIN");
    Stmt stmt(*db, "INSERT INTO conversations (role, content, session_id) VALUES ('user', ?1, ?2)");
    for (int i = 0; i < messages; ++i) {
        stmt.reset();
        stmt.bind_text(1, mem_encrypt(std::string(bytes, 'x')));
        stmt.bind_text(2, session);
        (void)stmt.run();
    }
    (void)db->exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zevo-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path home = pattern;
    // Comes before the first use of the store, so that the database is made under the temporary
    // folder and not in the user's own.
    setenv("HOME", home.c_str(), 1);
    zevo::platform::set_volume_roots(std::vector<fs::path>{home / "volumes"});
    if (!init_local_memory().ok()) return 1;

    fill_vectors(10000, 768);
    std::vector<float> query(768, 0.01f);
    query[0] = 1.0f;
    // A single run, and it must be the first search after the fill: only this one includes
    // building the in-memory copy. The 21 runs after it measure the kept copy.
    const double first_search = median_ms(1, [&] { (void)search_vector_memory(query, 10); });
    const double search = median_ms(21, [&] { (void)search_vector_memory(query, 10); });
    const double scan = median_ms(3, [&] { (void)search_vector_memory_full_scan(query, 10); });
    // Compares both searches on five queries: the timed one first, then four random ones from
    // another seed than the rows. The loop ends at the first mismatch.
    bool same_top = true;
    std::mt19937 rng(3);
    std::normal_distribution<float> dist;
    for (int i = 0; i < 5 && same_top; ++i) {
        std::vector<float> q(768);
        for (auto& x : q) x = dist(rng);
        if (i == 0) q = query;
        auto fast = search_vector_memory(q, 10);
        auto full = search_vector_memory_full_scan(q, 10);
        // A failed search counts as a mismatch, and the sizes are compared before the loop below
        // indexes both lists. Similarities are compared with ==, so the fast path must give
        // exactly the same number, not just a close one.
        same_top = fast.ok() && full.ok() && fast->size() == full->size();
        for (std::size_t k = 0; same_top && k < fast->size(); ++k)
            same_top = (*fast)[k].content == (*full)[k].content && (*fast)[k].similarity == (*full)[k].similarity;
    }

    // 200 stored messages are more than the 50 asked for, so the history limit has something to
    // cut off.
    fill_session("bench", 200, 200);
    const double chat = median_ms(20, [] {
        (void)save_conversation("user", "a message of ordinary length for the bench", "Kavu", "bench");
        (void)get_conversation_history("bench", 50);
    });

    // Each round gets a session of its own, because compaction changes the one it works on and a
    // second pass would measure something else. Filling is left out of the time.
    std::vector<double> compactions;
    for (int i = 0; i < 3; ++i) {
        const std::string session = "compact-" + std::to_string(i);
        fill_session(session, 600, 100);
        const auto start = Clock::now();
        (void)compact_session_if_needed(session);
        compactions.push_back(ms_since(start));
    }
    std::sort(compactions.begin(), compactions.end());

    std::printf("%-52s %10s %10s\n", "case", "median ms", "target ms");
    std::printf("%-52s %10.2f %10s\n", "vector search, 10,000 x 768, first query", first_search, "");
    std::printf("%-52s %10.2f %10s\n", "vector search, 10,000 x 768, later queries", search, "< 5");
    std::printf("%-52s %10.2f %10s\n", "  reference: full scan of every row", scan, "");
    std::printf("%-52s %10s\n", "  same top-10 as the full scan (5 queries)", same_top ? "yes" : "NO");
    std::printf("%-52s %10.2f %10s\n", "conversation save + history of 50", chat, "< 5");
    // Index 1 of three sorted times is the median.
    std::printf("%-52s %10.2f %10s\n", "compaction of a 600-message session", compactions[1], "< 100");
    // The goals test the same values the table prints; the exit code is taken from them after the
    // cleanup.
    goals.goal("vector search 10k x 768 under 5 ms median after the first query", search < 5);
    goals.goal("vector search top-10 identical to the full scan", same_top);
    goals.goal("conversation save + history of 50 under 5 ms", chat < 5);
    goals.goal("compaction of a 600-message session under 100 ms", compactions[1] < 100);
    std::error_code ec;
    // With an error code this does not throw, so a failed cleanup leaves the result as it is.
    fs::remove_all(home, ec);
    return goals.exit_code();
}
