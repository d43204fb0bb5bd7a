// The one builder worker: jobs run one at a time, eight may wait, the rest
// are answered busy at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "builder/pipeline.hpp"
#include "builder/worker.hpp"
#include "models/zevo_engine.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

// Fills the queue while one job is held back, counts what is refused, then lets the rest run and
// checks their order and the highest number running at once.
TEST(BuilderWorker, OneAtATimeEightWaitingTheRestBusy) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> outcomes;
    // The sink is called from the submitting thread for refusals and from the worker for results,
    // so the list needs the lock and the waiting test needs the signal.
    set_outcome_sink([&](const std::string& o) {
        std::lock_guard lock(m);
        outcomes.push_back(o);
        cv.notify_all();
    });
    std::atomic<int> running{0}, most{0}, started{0};
    std::atomic<bool> release{false};
    auto job = [&](int n) {
        return [&, n] {
            const int now = ++running;
            int seen = most.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
            // once the stored value is at least now.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            ++started;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
            return "job " + std::to_string(n);
        };
    };
    // The first job has to be running before the others arrive. If it were still waiting, it would
    // take up one of the eight places and the count below would be off.
    ASSERT_TRUE(submit_builder_job(job(0)));
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int accepted = 0;
    // Of these 19 jobs 8 may wait. The other 11 are answered before submit_builder_job returns,
    // which is why the list can be checked right away.
    for (int i = 1; i < 20; ++i) accepted += submit_builder_job(job(i)) ? 1 : 0;
    EXPECT_EQ(accepted, 8);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(outcomes.size(), 11u);
        for (const auto& o : outcomes) EXPECT_EQ(o, kBusyOutcome);
    }
    release = true;
    {
        std::unique_lock lock(m);
        // 11 refusals plus job 0 and the 8 waiting jobs make 20. The refusals came first, so the
        // results start at index 11.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcomes.size() == 20; }));
        std::vector<std::string> done(outcomes.begin() + 11, outcomes.end());
        std::vector<std::string> expected = {"job 0"};
        for (int i = 1; i <= 8; ++i) expected.push_back("job " + std::to_string(i));
        EXPECT_EQ(done, expected);  // in order of submission
    }
    EXPECT_EQ(most, 1);
    // The sink holds references to this function's locals and must be gone before they are.
    set_outcome_sink(nullptr);
}

TEST(BuilderWorker, TheGateIsAnInstalledOllamaModel) {
    zevo::testing::TempHome home;  // no self-hosted engine in either case
    zevo::testing::FakeHttpServer ollama;
    zevo::testing::ScopedEnv url("OLLAMA_BASE_URL", ollama.url());
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> outcomes;
    set_outcome_sink([&](const std::string& o) {
        std::lock_guard lock(m);
        outcomes.push_back(o);
        cv.notify_all();
    });
    const std::string notice = models::NO_MODEL_NOTICE;
    const struct {
        const char* tags;
        std::vector<std::string> outcomes;
    } cases[] = {
        // Nothing installed: both refuse at once and no record is opened.
        {R"({"models":[]})",
         {std::string(kNoBuildModelOutcome), "⚠️ Düzeltilemedi: Ollama'da yüklü model yok."}},
        // An installed model passes the gate; the missing engine fails the generation.
        {R"({"models":[{"name":"qwen2.5-coder:7b"}]})",
         {"⚠️ Proje kurulamadı: 'index.html' üretilemedi: " + notice,
          "⚠️ Düzeltilemedi: Düzeltilecek proje bulunamadı — önce bir proje/site oluştur."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags);
        ollama.on("GET", "/api/tags", zevo::testing::FakeAnswer::json(c.tags));
        // A record with a recognisable name: if a refused build opened its own, "chat" would be
        // gone.
        replace_pipeline(Pipeline{.project = "chat"});
        outcomes.clear();
        // With a single worker the build's outcome arrives before the fix's, so the two can be
        // compared in a fixed order.
        spawn_build("bana bir site yap");
        spawn_fix("rengi değiştir");
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return outcomes.size() == 2; }));
        EXPECT_EQ(outcomes, c.outcomes);
        if (c.outcomes[0] == kNoBuildModelOutcome) EXPECT_EQ(pipeline_snapshot()->project, "chat");
    }
    set_outcome_sink(nullptr);
}

}  // namespace
}  // namespace zevo::builder
