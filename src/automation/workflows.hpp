#pragma once
// Workflows: named lists of steps (search, llm, fetch, email, summarize,
// save_note) kept in {data folder}/workflows.json, run on demand or by the
// interval scheduler thread.
//
// The store holds WF_LOCK across every load-modify-write, so concurrent
// creates, deletes and run stamps are all kept; the file is replaced
// atomically, and a file that cannot be read is kept aside as
// "workflows.json.bad-{secs}" before the next write replaces it.
// Limits: 1,000 workflows, 100 steps, 64 KiB per text. One run per id at a
// time; a run ends within its deadline (ZEVO_WORKFLOW_DEADLINE_SECS, 1800),
// steps left then are logged "zaman aşımı".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/scheduled_tasks.hpp"
#include "base/result.hpp"
#include "base/time_fmt.hpp"

namespace zevo::automation {

struct Step {
    std::string kind;
    std::string query;
    std::string text;
};

struct Workflow {
    std::string id;
    std::string name;
    std::uint64_t interval_secs = 0;  // 0: on demand only
    std::int64_t last_run = 0;        // Unix seconds of the end of the last run
    std::vector<Step> steps;
};

inline constexpr std::size_t kMaxWorkflows = 1000;
inline constexpr std::size_t kMaxSteps = 100;
inline constexpr std::size_t kMaxWorkflowText = 64 * 1024;

// Guards workflows.json; held across each load-modify-write.
inline std::mutex WF_LOCK;

// {HOME}/.zevo/workflows.json, or .zevo/workflows.json when HOME is unset.
std::filesystem::path store_path();
// The stored list; missing or unreadable content gives an empty list.
std::vector<Workflow> load();
// Appends a workflow and returns its id ("wf_" + Unix milliseconds, the next
// free number when taken); fails when a limit is exceeded or the write fails.
// A failed write's text starts with kStoreFailed; any other failure is a
// limit that the input broke.
inline constexpr std::string_view kStoreFailed = "iş akışı kaydedilemedi: ";
Result<std::string> create(const std::string& name, std::uint64_t interval_secs, const std::vector<Step>& steps);
// Removes every workflow with this id; true when one was removed.
bool delete_workflow(const std::string& id);
// Writes the whole list (folder created when missing).
Status persist(const std::vector<Workflow>& list);
// {"workflows": [...]} with the stored list.
nlohmann::json list_json();
// Loads, lets `change` edit the list and writes it back, all under WF_LOCK;
// nothing is written when `change` returns false.
Status modify(const std::function<bool(std::vector<Workflow>&)>& change);

// What the steps reach; the defaults are the live services.
struct RunServices {
    std::function<Result<std::string>(std::string_view query)> search;                          // search_web_live
    std::function<Result<std::string>(std::string_view url)> fetch;                              // scrape_first_url
    std::function<Result<std::string>(std::string_view prompt, std::string_view context)> chat;  // quick chat
    EmailChannel email;                                                                          // e-mail dispatch
    std::function<void(const std::string& content, const std::string& session)> save_note;      // conversation memory
    std::function<base::TimePoint()> now;                                                        // base::now
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::chrono::seconds deadline{0};  // 0: setting ZEVO_WORKFLOW_DEADLINE_SECS, else 1800
};

// Runs one workflow and returns {"id", "log", "name", "result"}; errors:
// "iş akışı bulunamadı", "iş akışı zaten çalışıyor".
Result<nlohmann::json> run(const std::string& id);
Result<nlohmann::json> run(const std::string& id, RunServices services);

struct SchedulerOptions {
    std::function<base::TimePoint()> now;                      // base::now
    std::function<void(std::chrono::seconds)> sleep;           // this thread's sleep
    std::function<bool()> keep_running;                        // forever
    std::function<void(const std::string& id)> run_workflow;  // run(id), report dropped
    std::chrono::seconds interval{60};
};

// One pass: runs, in file order, every workflow whose interval has elapsed
// since its last run (a last run stamped ahead of now waits for it).
void run_due();
void run_due(const SchedulerOptions& options);
// The thread: wait, pass, wait, ... (the first pass one interval after start).
void run_scheduler_loop(SchedulerOptions options);
// Starts the scheduler thread; stops the process with "failed to spawn thread" when it cannot.
void spawn_scheduler();

}  // namespace zevo::automation
