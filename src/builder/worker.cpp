/*
 * Runs builder jobs one at a time on a single background thread and delivers each job's outcome
 * text to a sink, or to the saved conversations when no sink is set. Submitting starts the thread
 * on first need and queues the job; a refused job has its busy text delivered the same way. One
 * mutex guards the queue, the started flag and the sink, and it is released before a job or the
 * sink runs.
 */
#include "builder/worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "builder/build.hpp"
#include "builder/fix.hpp"
#include "memory/conversations.hpp"

namespace zevo::builder {

namespace {

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<BuilderJob> waiting;
    bool started = false;
    OutcomeSink sink;

    void loop() {
        for (;;) {
            BuilderJob job;
            {
                std::unique_lock lock(mutex);
                // The predicate also covers a job queued before this wait began, whose notify
                // would otherwise be missed.
                wake.wait(lock, [&] { return !waiting.empty(); });
                job = std::move(waiting.front());
                waiting.pop_front();
            }
            std::string outcome;
            try {
                outcome = job();
            } catch (const std::exception& e) {
                outcome = std::string("⚠️ Proje kurulamadı: ") + e.what();
            }
            save_outcome(outcome);
        }
    }
};

// Lives for the whole process (its thread is never joined).
Worker& worker() {
    static Worker* w = new Worker;
    return *w;
}

}  // namespace

bool submit_builder_job(BuilderJob job, std::string_view busy_outcome) {
    Worker& w = worker();
    {
        std::lock_guard lock(w.mutex);
        // The job being run has already left the queue, so the limit counts waiting jobs only.
        if (w.waiting.size() < kBuilderQueueLimit) {
            if (!w.started) {
                try {
                    // The new thread blocks on the mutex held here until the first job is queued.
                    std::thread([&w] { w.loop(); }).detach();
                    w.started = true;
                } catch (const std::exception&) {
                    // No thread: refuse like a full queue.
                }
            }
            if (w.started) {
                w.waiting.push_back(std::move(job));
                w.wake.notify_one();
                return true;
            }
        }
    }
    // Must stay outside the locked block: save_outcome takes the same non-recursive mutex.
    save_outcome(std::string(busy_outcome));
    return false;
}

void spawn_build(std::string request) {
    submit_builder_job([request = std::move(request)] {
        // Checked when the job runs, not when it is submitted.
        if (!resolve_build_model()) return std::string(kNoBuildModelOutcome);
        auto outcome = build_project_iterative(request);
        return outcome ? std::move(outcome.value()) : "⚠️ Proje kurulamadı: " + outcome.error();
    });
}

void spawn_fix(std::string request) {
    submit_builder_job([request = std::move(request)] { return fix_project_iterative(request); }, kFixBusyOutcome);
}

void set_outcome_sink(OutcomeSink sink) {
    Worker& w = worker();
    std::lock_guard lock(w.mutex);
    w.sink = std::move(sink);
}

void save_outcome(const std::string& outcome) {
    OutcomeSink sink;
    {
        Worker& w = worker();
        std::lock_guard lock(w.mutex);
        // Calling a copy without the lock lets the sink submit jobs or replace itself without
        // deadlock.
        sink = w.sink;
    }
    if (sink) {
        sink(outcome);
        return;
    }
    (void)memory::save_conversation("agent", outcome, "Kavu", "kavu-main");
}

}  // namespace zevo::builder
