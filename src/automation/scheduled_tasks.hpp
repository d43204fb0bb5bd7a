#pragma once
// The scheduled-task tick: runs the agent tasks whose time has come, one
// after another, on the caller's thread (the daemon monitor's).
//
// Each task runs once and on time whatever the clock does:
//  - a row is claimed (pending -> running) by one runner only, so two ticks
//    or two processes never send twice;
//  - the next run is kept as an absolute time (next_run_at, UTC seconds)
//    beside the local-time text; rows without it are read as local time
//    ("T" and minute-only forms too, an ambiguous hour as the later instant);
//  - a row is due only when its next run is missing or not later than now,
//    whoever set it; an unreadable time ends the task "failed";
//  - "interval:N" repeats every N seconds; a zero or negative N (which would
//    make the task due at every pass) counts as kNonPositiveIntervalSecs;
//  - a reminder counts as delivered also where no notification can be shown
//    (a headless machine): the failure is logged, the task succeeds;
//  - a row left "running" by a stopped process is settled at monitor start
//    (recover_interrupted_tasks), never sent again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time_fmt.hpp"

namespace zevo::automation {

using EmailChannel = std::function<Result<std::string>(const std::string& recipient, const std::string& subject,
                                                       const std::string& body)>;
using MessageChannel = std::function<Result<std::string>(const std::string& recipient, const std::string& body)>;
using FileAction = std::function<Result<std::string>(const std::string& target, const std::string& content)>;
using Notifier = std::function<Status(std::string_view title, std::string_view message)>;

struct TickOptions {
    std::function<base::TimePoint()> now;  // default: base::now
    EmailChannel email;                    // default: j_dispatch_autonomous_email
    MessageChannel whatsapp;               // default: j_dispatch_autonomous_whatsapp
    FileAction write_file;                 // default: j_write_local_file
    Notifier notify;                       // default: platform::show_notification
    // What "interval:0" or a negative interval counts as. Default: kNonPositiveIntervalSecs.
    std::optional<std::int64_t> non_positive_interval_secs;
    std::size_t max_tasks_per_pass = 50;
};

inline constexpr std::int64_t kNonPositiveIntervalSecs = 60;

// The task types that send through the owner's accounts (the mail and
// message settings the channels above read).
inline bool sends_as_owner(std::string_view task_type) { return task_type == "email" || task_type == "whatsapp"; }

inline constexpr const char* kInterruptedText =
    "Kesintiye uğradı: süreç görev sırasında durdu; gönderilip gönderilmediği bilinmiyor";

// One tick: runs every due task (at most max_tasks_per_pass) to completion.
void run_scheduler_tick();
void run_scheduler_tick(TickOptions options);

// Settles rows a stopped process left "running": a one-shot task becomes
// "failed" with kInterruptedText, a repeating one "pending" at its next interval.
void recover_interrupted_tasks(TickOptions options = {});

// ---- rules, exposed for tests ----

// Seconds between runs of a cron expression: nothing for a one-shot task
// (no expression, or an unreadable or overflowing "interval:" value); N for
// "interval:N" with N > 0, `non_positive` for N <= 0; 3600 for any other text.
std::optional<std::int64_t> repeat_period(const std::optional<std::string>& cron, std::int64_t non_positive);

// A local date and time "YYYY-MM-DD HH:MM[:SS]" (or with "T") as UTC seconds;
// an hour that occurs twice is read as its later instant.
std::optional<std::int64_t> parse_local_time(std::string_view text);

// The local-time text of UTC seconds, or nothing outside years 1970-9999.
std::optional<std::string> local_time_text(std::int64_t unix_secs);

}  // namespace zevo::automation
