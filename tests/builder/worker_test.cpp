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
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

TEST(BuilderWorker, OneAtATimeEightWaitingTheRestBusy) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> outcomes;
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
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            ++started;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
            return "job " + std::to_string(n);
        };
    };
    ASSERT_TRUE(submit_builder_job(job(0)));
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int accepted = 0;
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
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcomes.size() == 20; }));
        std::vector<std::string> done(outcomes.begin() + 11, outcomes.end());
        std::vector<std::string> expected = {"job 0"};
        for (int i = 1; i <= 8; ++i) expected.push_back("job " + std::to_string(i));
        EXPECT_EQ(done, expected);  // in order of submission
    }
    EXPECT_EQ(most, 1);
    set_outcome_sink(nullptr);
}

TEST(BuilderWorker, WithoutAnEngineBuildsAndFixesAnswerAtOnce) {
    zevo::testing::TempHome home;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> outcomes;
    set_outcome_sink([&](const std::string& o) {
        std::lock_guard lock(m);
        outcomes.push_back(o);
        cv.notify_all();
    });
    replace_pipeline(Pipeline{.project = "chat"});
    spawn_build("bana bir site yap");
    spawn_fix("rengi değiştir");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcomes.size() == 2; }));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{std::string(kNoBuildModelOutcome),
                                                  "⚠️ Düzeltilemedi: Ollama'da yüklü model yok."}));
    EXPECT_EQ(pipeline_snapshot()->project, "chat");  // a refused build opens no record
    set_outcome_sink(nullptr);
}

}  // namespace
}  // namespace zevo::builder
