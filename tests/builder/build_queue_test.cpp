// Many build requests at once: one build at a time on the builder worker,
// eight waiting, the rest answered busy, and the progress record never
// mixing two builds.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "builder/fake_coder.hpp"
#include "builder/pipeline.hpp"
#include "builder/site_writer.hpp"
#include "builder/worker.hpp"

namespace zevo::builder {
namespace {

using testing::FakeCoder;
using testing::file_key;
using testing::plan_key;
using testing::Rule;

TEST(BuildQueue, TwentyRequestsAtOnce) {
    FakeCoder engine;
    std::vector<Rule> rules;
    for (int n = 0; n < 20; ++n) {
        const std::string p = "p" + std::to_string(n) + "-";
        nlohmann::json plan{{"type", "static"},
                            {"files", {{{"path", p + "a.html"}}, {{"path", p + "b.html"}}}}};
        rules.push_back({"Request: site number " + std::to_string(n) + "\n", plan.dump(), 0,
                         n == 0 ? engine.gate("go") : ""});
        rules.push_back({file_key(p + "a.html"), "<p>a</p>", 0.02});
        rules.push_back({file_key(p + "b.html"), "<p>b</p>", 0.02});
    }
    engine.rules(rules);
    set_site_server([](const std::string&) {});
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> outcomes;
    set_outcome_sink([&](const std::string& o) {
        std::lock_guard lock(m);
        outcomes.push_back(o);
        cv.notify_all();
    });

    // Every record seen while the builds run names only its own build's files.
    std::atomic<bool> stop{false};
    std::vector<std::string> mixed;
    std::thread watcher([&] {
        while (!stop) {
            if (const auto rec = pipeline_snapshot(); rec && rec->project.starts_with("site number ")) {
                const std::string prefix = "p" + rec->project.substr(12) + "-";
                for (const auto& f : rec->files)
                    if (!f.name.starts_with(prefix)) mixed.push_back(rec->project + " lists " + f.name);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    spawn_build("site number 0");
    for (int i = 0; i < 1000 && engine.prompts().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(engine.prompts().size(), 1u);  // the first build holds the engine
    std::vector<std::thread> callers;
    for (int n = 1; n < 20; ++n) callers.emplace_back([n] { spawn_build("site number " + std::to_string(n)); });
    for (auto& t : callers) t.join();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(outcomes, std::vector<std::string>(11, std::string(kBusyOutcome)));
    }
    engine.release("go");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return outcomes.size() == 20; }));
        for (std::size_t i = 11; i < 20; ++i) EXPECT_EQ(outcomes[i].rfind("✅ Project built (2 files)", 0), 0u);
    }
    stop = true;
    watcher.join();
    EXPECT_TRUE(mixed.empty()) << mixed.front();

    // Nine builds of three engine runs each, never two at the same time.
    auto times = engine.times();
    ASSERT_EQ(times.size(), 27u);
    std::sort(times.begin(), times.end());
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i].first, times[i - 1].second) << i;
    set_outcome_sink(nullptr);
    set_site_server(nullptr);
}

}  // namespace
}  // namespace zevo::builder
