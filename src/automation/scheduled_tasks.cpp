/*
 * Runs stored agent tasks when they fall due and works out when repeating ones run again. A tick
 * lists the pending rows, picks the due ones against one clock reading, then takes them in turn
 * through a claim, a dispatch to a channel and a finish call that stores the outcome and the next
 * time. The row's status is the shared state: the claim turns pending into running, and finishing
 * sets pending again, completed or failed. The recovery pass settles rows still marked running and
 * sends nothing. Clock and channels come in as options, so a caller can replace them.
 */
#include "automation/scheduled_tasks.hpp"

#include <charconv>
#include <ctime>
#include <limits>
#include <vector>

#include "automation/dispatch.hpp"
#include "automation/universal_engine.hpp"
#include "base/log.hpp"
#include "memory/agent_tasks.hpp"
#include "platform/notifier.hpp"
#include "web/text.hpp"

namespace zevo::automation {

namespace {

constexpr std::int64_t kLastRepresentable = 253402300799;  // 9999-12-31 23:59:59 UTC
constexpr const char* kReminderTitle = "ZEVO-OS · Kavu — Reminder";

// Both entry points pass their options through here first, so the code behind them calls the hooks
// and dereferences the interval fallback without checking for empty ones.
TickOptions with_defaults(TickOptions o) {
    if (!o.now) o.now = [] { return base::now(); };
    if (!o.email) o.email = j_dispatch_autonomous_email;
    if (!o.whatsapp) o.whatsapp = j_dispatch_autonomous_whatsapp;
    if (!o.write_file) o.write_file = j_write_local_file;
    if (!o.notify) o.notify = platform::show_notification;
    if (!o.non_positive_interval_secs) o.non_positive_interval_secs = kNonPositiveIntervalSecs;
    return o;
}

// A strict signed 64-bit decimal: one optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    // from_chars accepts a leading minus but no plus, so the plus has to go first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s == "-") return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Parsing must reach the end of the text: "60s" stops at the "s" and is refused, and a number
    // beyond 64 bits sets the error code.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Reads exactly n ASCII digits, without sign or blanks. On failure `out` may hold a partial
// number, so use it only after a true result.
bool fixed_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Leaves tm_isdst out on purpose of the comparison: parse_local_time asks whether the wall-clock
// reading survived, whichever offset produced it.
bool same_fields(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

std::optional<std::int64_t> add_checked(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

struct Outcome {
    bool ok = false;
    std::string text;
};

// Turns the channel's result into one text: the answer on success, the error message on failure.
// Either way run_task stores it with the row.
Outcome dispatch(const memory::AgentTask& task, const TickOptions& o) {
    auto from = [](const Result<std::string>& r) { return Outcome{r.ok(), r ? *r : r.error()}; };
    const std::string& type = task.task_type;
    if (type == "email") return from(o.email(task.target, "ZEVO Scheduled Task Mail", task.payload));
    if (type == "whatsapp") return from(o.whatsapp(task.target, task.payload));
    if (type == "script") return from(o.write_file(task.target, task.payload));
    if (type == "reminder" || type == "note" || type == "notify") {
        // A payload of blanks alone falls back to the task's name; otherwise the payload is shown
        // as stored, untrimmed.
        const std::string& message = web::trim(task.payload).empty() ? task.name : task.payload;
        // Without a desktop session (no notification service) the reminder
        // still counts as delivered: the log line below is its record.
        if (auto shown = o.notify(kReminderTitle, message); !shown)
            log::warn("[SCHEDULER] Bildirim gösterilemedi: " + shown.error());
        log::info("[SCHEDULER] Reminder delivered: " + message);
        return {true, "Reminder delivered: " + message};
    }
    return {false, "Unsupported task type: " + type};
}

// Both fields are set or both are empty, so testing `at` is enough to know whether the task runs
// again.
struct NextRun {
    std::optional<std::string> text;
    std::optional<std::int64_t> at;
};

// With now = 1000 and a period of 60 the next run is 1060. No period, an overflowing sum or a time
// past year 9999 gives an empty result, which ends the repetition.
NextRun next_run_after(std::int64_t now, const std::optional<std::int64_t>& period) {
    if (!period) return {};
    auto at = add_checked(now, *period);
    if (!at) return {};
    auto text = local_time_text(*at);
    if (!text) return {};
    return {text, at};
}

void run_task(const memory::ScheduledTaskRow& row, const TickOptions& o) {
    const auto& task = row.task;
    // Passes the next-run values as they were listed, so a row rescheduled since then is not
    // claimed on old data. Nothing may be sent before this succeeds.
    auto claimed = memory::claim_agent_task(task.id, task.next_run, row.next_run_at);
    if (!claimed || !*claimed) return;  // another runner has it, or it changed meanwhile
    log::info("[SCHEDULER] Executing task: " + task.name + " (Type: " + task.task_type + ")");
    Outcome outcome = dispatch(task, o);
    // This word becomes the stored status only when there is no next run. A repeating task goes
    // back to "pending" even after a failure, with the error kept as its outcome text.
    const std::string word = outcome.ok ? "completed" : "failed";
    const auto period = repeat_period(task.cron_expression, *o.non_positive_interval_secs);
    // The clock is read again after the dispatch, so the interval counts from the end of the run:
    // started at 1000, busy for 30 s, interval 60 gives 1090, not 1060.
    const NextRun next = next_run_after(base::unix_seconds(o.now()), period);
    log::info("[SCHEDULER] Task '" + task.name + "' finished with status: " + word);
    (void)memory::finish_agent_task(task.id, next.at ? "pending" : word, outcome.text, next.text, next.at);
}

}  // namespace

std::optional<std::int64_t> repeat_period(const std::optional<std::string>& cron, std::int64_t non_positive) {
    if (!cron) return std::nullopt;
    std::string_view rest = *cron;
    constexpr std::string_view prefix = "interval:";
    if (rest.size() < prefix.size() || rest.substr(0, prefix.size()) != prefix) return 3600;
    while (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
    // Repeated prefixes are gone by now, so "interval:interval:30" yields 30. A bare "interval:"
    // leaves empty text, which makes the task one-shot.
    auto n = parse_i64(rest);
    if (!n) return std::nullopt;
    return *n > 0 ? *n : non_positive;
}

std::optional<std::int64_t> parse_local_time(std::string_view s) {
    int year, month, day, hour, minute, second = 0;
    // Only the minute form (16) and the form with seconds (19) pass, which also keeps the fixed
    // indexes below within the text.
    if (s.size() != 16 && s.size() != 19) return std::nullopt;
    if (!fixed_digits(s, 0, 4, year) || s[4] != '-' || !fixed_digits(s, 5, 2, month) || s[7] != '-' ||
        !fixed_digits(s, 8, 2, day) || (s[10] != ' ' && s[10] != 'T') || !fixed_digits(s, 11, 2, hour) ||
        s[13] != ':' || !fixed_digits(s, 14, 2, minute))
        return std::nullopt;
    if (s.size() == 19 && (s[16] != ':' || !fixed_digits(s, 17, 2, second))) return std::nullopt;
    // February is listed with 29 days; the condition below takes that day back in common years, so
    // 2023-02-29 is refused and 2024-02-29 accepted.
    static const int days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > days_in[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::tm want{};
    want.tm_year = year - 1900;
    want.tm_mon = month - 1;
    want.tm_mday = day;
    want.tm_hour = hour;
    want.tm_min = minute;
    want.tm_sec = second;
    std::optional<std::int64_t> best;
    // Tries the reading as standard and as summer time. With the wrong choice mktime shifts the
    // hour, and converting back exposes that. When clocks go back from UTC+2 to UTC+1, 02:30
    // matches both as 00:30 and as 01:30 UTC, and the later one is kept.
    for (int dst : {0, 1}) {
        std::tm t = want;
        t.tm_isdst = dst;
        std::time_t v = std::mktime(&t);
        std::tm back{};
        if (v == static_cast<std::time_t>(-1) || !localtime_r(&v, &back) || !same_fields(back, want)) continue;
        if (!best || v > *best) best = v;
    }
    if (best) return best;
    std::tm t = want;  // a time skipped by a clock change: the instant mktime moves it to
    // A negative value leaves the summer-time decision to the C library, since neither fixed
    // choice gave the wanted reading back.
    t.tm_isdst = -1;
    std::time_t v = std::mktime(&t);
    if (v == static_cast<std::time_t>(-1)) return std::nullopt;
    return v;
}

std::optional<std::string> local_time_text(std::int64_t unix_secs) {
    if (unix_secs < 0 || unix_secs > kLastRepresentable) return std::nullopt;
    return base::sql_datetime_local(base::Clock::from_time_t(static_cast<std::time_t>(unix_secs)));
}

void run_scheduler_tick() { run_scheduler_tick(TickOptions{}); }

void run_scheduler_tick(TickOptions options) {
    const TickOptions o = with_defaults(std::move(options));
    auto pending = memory::list_tasks_with_status("pending", 100000);
    if (!pending) {
        log::error("[SCHEDULER ERROR] Failed to query due tasks: " + pending.error());
        return;
    }
    // One reading serves the whole pass: a task that falls due while others run waits for a later
    // tick.
    const std::int64_t now = base::unix_seconds(o.now());
    std::vector<memory::ScheduledTaskRow> due;
    for (auto& row : *pending) {
        // The absolute time wins; the local text is parsed only for rows without it.
        std::optional<std::int64_t> at = row.next_run_at;
        if (!at && row.task.next_run) {
            at = parse_local_time(*row.task.next_run);
            if (!at) {
                // Claimed first, like a normal run, so that two runners cannot both settle the
                // row.
                auto claimed = memory::claim_agent_task(row.task.id, row.task.next_run, row.next_run_at);
                if (claimed && *claimed)
                    (void)memory::finish_agent_task(row.task.id, "failed", "Geçersiz zaman: " + *row.task.next_run,
                                                    std::nullopt, std::nullopt);
                continue;
            }
        }
        const bool is_due = !at || *at <= now;
        // Due rows beyond the limit are not claimed and stay pending: with 70 due and a limit of
        // 50, 20 are left for later ticks. The loop still goes on, so unreadable times further
        // down are settled in this pass.
        if (is_due && due.size() < o.max_tasks_per_pass) due.push_back(std::move(row));
    }
    if (due.empty()) return;
    log::info("[SCHEDULER] Found " + std::to_string(due.size()) + " due task(s) for execution.");
    for (const auto& row : due) run_task(row, o);
}

// Takes rows without a claim, and a task being run right now looks the same as one left behind, so
// call this before ticks start.
void recover_interrupted_tasks(TickOptions options) {
    const TickOptions o = with_defaults(std::move(options));
    auto running = memory::list_tasks_with_status("running", 100000);
    if (!running) return;
    const std::int64_t now = base::unix_seconds(o.now());
    for (const auto& row : *running) {
        const auto period = repeat_period(row.task.cron_expression, *o.non_positive_interval_secs);
        // Counts from now, not from the missed time: at 5000 with an interval of 60 the task is
        // next due at 5060, and missed runs are not made up.
        const NextRun next = next_run_after(now, period);
        log::warn("[SCHEDULER] Task '" + row.task.name + "' was interrupted by a stop; not sent again.");
        (void)memory::finish_agent_task(row.task.id, next.at ? "pending" : "failed", std::string(kInterruptedText),
                                        next.text, next.at);
    }
}

}  // namespace zevo::automation
