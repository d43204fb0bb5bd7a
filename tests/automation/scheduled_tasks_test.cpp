/*
 * Runs whole scheduler ticks against a temporary memory store and checks which messages go out and
 * what is written back to the task rows. A test inserts rows with add(), sets the clock now_,
 * calls tick(), and compares calls() and row() with the expected values. The channel lambdas built
 * by options() run inside the tick and append one text line per call to a list shared under a
 * mutex, because one test ticks from two threads. The clock is set in UTC while due times are
 * stored as Berlin local text, so the texts read one hour ahead in winter and two in summer.
 */
#include "automation/scheduled_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "memory/agent_tasks.hpp"
#include "memory/stores.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {
namespace {

using automation::TickOptions;

// timegm reads the fields as UTC whatever TZ says, so the Berlin setting of the fixture does not
// shift the result. The struct counts years from 1900 and months from 0: utc(2026, 3, 10, 11, 0)
// fills in 126 and 2.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// A memory store in a temporary home, Berlin time, a fake clock and
// recording channels (an e-mail or message whose body is "fail" fails).
class TickTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the setenv below may invalidate the pointer
        // that getenv returned.
        old_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        ASSERT_TRUE(memory::init_local_memory().ok());
        // The sink can be called from the ticking threads, hence the lock. It holds a pointer to
        // this fixture and has to be removed before the fixture dies.
        log::set_sink([this](log::Level, std::string_view line) {
            std::lock_guard lock(m_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        // Comes first so that no later log line reaches a fixture that is being destroyed.
        log::set_sink({});
        if (old_tz_) {
            setenv("TZ", old_tz_->c_str(), 1);
        } else {
            // A variable that was unset is unset again rather than left empty, since an empty TZ
            // selects UTC.
            unsetenv("TZ");
        }
        tzset();
    }

    // The lambdas capture this, so the options must not outlive the fixture. The clock reads now_
    // on each call, which lets a test move the time between ticks.
    TickOptions options() {
        TickOptions o;
        o.now = [this] { return base::Clock::from_time_t(now_.load()); };
        o.email = [this](const std::string& to, const std::string& subject, const std::string& body) {
            record("email " + to + " " + subject + " " + body);
            // The call is recorded before the failure is returned, so failed sends are counted in
            // calls() too.
            if (body == "fail") return Result<std::string>::fail("Failed to deliver mail: refused");
            return Result<std::string>("sent to " + to);
        };
        o.whatsapp = [this](const std::string& to, const std::string& body) {
            record("whatsapp " + to + " " + body);
            return Result<std::string>("wa " + to);
        };
        o.write_file = [this](const std::string& target, const std::string& content) {
            record("file " + target + " " + content);
            return Result<std::string>("wrote " + target);
        };
        o.notify = [this](std::string_view title, std::string_view message) {
            record("notify " + std::string(title) + " " + std::string(message));
            if (message == "no-bus") return Status::fail("Cannot autolaunch D-Bus");
            return Status::success();
        };
        return o;
    }
    void tick() { automation::run_scheduler_tick(options()); }

    // By default a row is a one-time task that is due at once: no cron text and no next run. The
    // recipient is derived from the id, which lets a test find the row's calls again. A failed
    // ASSERT here leaves only this helper, not the calling test.
    void add(const std::string& id, const std::string& type, const std::string& payload,
             std::optional<std::string> cron = std::nullopt, std::optional<std::string> next_run = std::nullopt,
             const std::string& status = "pending") {
        // The title "task " plus the id is not just a label: a reminder with a blank payload
        // delivers it as its text.
        memory::AgentTask t{id, "task " + id, std::nullopt, type, "to-" + id, payload, cron, next_run, status,
                            std::nullopt};
        ASSERT_TRUE(memory::save_agent_task(t).ok());
    }
    // Rows are listed by status, so the four statuses are searched in turn. A row with any other
    // status is reported as missing, and the test goes on with a default row.
    memory::ScheduledTaskRow row(const std::string& id) {
        for (const char* status : {"pending", "running", "completed", "failed"}) {
            auto rows = memory::list_tasks_with_status(status, 1000);
            EXPECT_TRUE(rows.ok()) << rows.error();
            if (!rows) break;
            for (auto& r : *rows)
                if (r.task.id == id) return r;
        }
        ADD_FAILURE() << "no row " << id;
        return {};
    }
    void record(const std::string& call) {
        std::lock_guard lock(m_);
        calls_.push_back(call);
    }
    // Returns a copy, so the caller can walk through it without holding the lock.
    std::vector<std::string> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

    TempHome home_;
    std::optional<std::string> old_tz_;
    std::atomic<std::time_t> now_{utc(2026, 3, 10, 11, 0)};  // 12:00 in Berlin
    std::mutex m_;
    std::vector<std::string> calls_;
    // Filled under m_ by the log sink; the tests read and clear it directly, after their ticks
    // have returned.
    std::vector<std::string> lines_;
};

// Each row has no next run and is therefore due at 12:00:00 Berlin time. A readable interval adds
// its seconds to that, so "interval:+45" gives 12:00:45, while zero or a negative number falls
// back to 60 seconds. An interval that cannot be read or is too large makes the task a one-time
// one. Other cron texts, even an empty one, mean one hour. A failed repeating task stays pending
// with the error as its result; a failed one-time task ends as failed.
TEST_F(TickTest, OutcomesAndNextRunsByTypeAndCron) {
    struct Case {
        std::string id, type, payload;
        std::optional<std::string> cron;
        std::string status, result;
        std::optional<std::string> next_run;
    } cases[] = {
        {"a", "email", "hi", std::nullopt, "completed", "sent to to-a", std::nullopt},
        {"b", "Email", "hi", std::nullopt, "failed", "Unsupported task type: Email", std::nullopt},
        {"c", "email", "hi", "interval:60", "pending", "sent to to-c", "2026-03-10 12:01:00"},
        {"d", "email", "hi", "interval:+45", "pending", "sent to to-d", "2026-03-10 12:00:45"},
        {"e", "email", "hi", "interval:-30", "pending", "sent to to-e", "2026-03-10 12:01:00"},
        {"f", "email", "hi", "interval:0", "pending", "sent to to-f", "2026-03-10 12:01:00"},
        {"g", "email", "hi", "interval:interval:600", "pending", "sent to to-g", "2026-03-10 12:10:00"},
        {"h", "email", "hi", "interval:", "completed", "sent to to-h", std::nullopt},
        {"i", "email", "hi", "interval:+", "completed", "sent to to-i", std::nullopt},
        {"j", "email", "hi", "interval: 60", "completed", "sent to to-j", std::nullopt},
        {"k", "email", "hi", "interval:abc", "completed", "sent to to-k", std::nullopt},
        {"l", "email", "hi", "interval:9223372036854775807", "completed", "sent to to-l", std::nullopt},
        {"m", "email", "hi", "Interval:60", "pending", "sent to to-m", "2026-03-10 13:00:00"},
        {"n", "email", "hi", "daily", "pending", "sent to to-n", "2026-03-10 13:00:00"},
        {"o", "email", "hi", "", "pending", "sent to to-o", "2026-03-10 13:00:00"},
        {"p", "email", "fail", "interval:600", "pending", "Failed to deliver mail: refused", "2026-03-10 12:10:00"},
        {"q", "email", "fail", std::nullopt, "failed", "Failed to deliver mail: refused", std::nullopt},
        {"r", "whatsapp", "yo", std::nullopt, "completed", "wa to-r", std::nullopt},
        {"s", "script", "todo", std::nullopt, "completed", "wrote to-s", std::nullopt},
        {"t", "reminder", " \t\u00a0", std::nullopt, "completed", "Reminder delivered: task t", std::nullopt},
        {"u", "note", "say \"hi\"", std::nullopt, "completed", "Reminder delivered: say \"hi\"", std::nullopt},
        {"v", "notify", "no-bus", std::nullopt, "completed", "Reminder delivered: no-bus", std::nullopt},
    };
    for (const auto& c : cases) add(c.id, c.type, c.payload, c.cron);
    // One tick is enough for these 22 rows, as a pass takes up to 50.
    tick();
    for (const auto& c : cases) {
        auto r = row(c.id);
        EXPECT_EQ(r.task.status, c.status) << c.id;
        // The "<null>" marker keeps a missing value apart from an empty string when the two are
        // compared.
        EXPECT_EQ(r.task.last_run_result.value_or("<null>"), c.result) << c.id;
        EXPECT_EQ(r.task.next_run.value_or("<null>"), c.next_run.value_or("<null>")) << c.id;
        // The text and the absolute time must be set or cleared together.
        EXPECT_EQ(r.next_run_at.has_value(), c.next_run.has_value()) << c.id;
    }
    auto made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), "email to-a ZEVO Scheduled Task Mail hi"), 1);
    // The payload of "t" is only blanks, including a no-break space, so the title takes its place.
    EXPECT_EQ(std::count(made.begin(), made.end(), "notify ZEVO-OS · Kavu — Reminder task t"), 1);
    EXPECT_EQ(std::count(made.begin(), made.end(), "file to-s todo"), 1);

    // Nothing is due any more: no line is logged.
    lines_.clear();
    // The clock has not moved: the finished rows stay finished, and the earliest repeating one is
    // due 45 seconds later.
    tick();
    EXPECT_TRUE(lines_.empty());
}

// With the clock at 12:00:00 in Berlin, a row due at 11:59:59 runs and one due at 12:00:01 waits.
// A "T" separator and missing seconds are accepted. A text that is no time, or a day such as 30
// February, makes the row failed without sending anything.
TEST_F(TickTest, DueTimesAreReadAsLocalTime) {
    struct Case {
        std::string id;
        std::optional<std::string> next_run;
        bool runs;
        std::string status_after;  // "" = left pending
    } cases[] = {
        {"null", std::nullopt, true, "completed"},
        {"past", "2026-03-10 11:59:59", true, "completed"},
        {"future", "2026-03-10 12:00:01", false, ""},
        {"iso", "2026-03-10T11:00:00", true, "completed"},
        {"minutes", "2026-03-10 11:59", true, "completed"},
        {"minutes-ahead", "2026-03-10 12:01", false, ""},
        {"garbage", "soon", false, "failed"},
        {"no-such-day", "2026-02-30 10:00:00", false, "failed"},
    };
    for (const auto& c : cases) add(c.id, "email", "hi", std::nullopt, c.next_run);
    tick();
    auto made = calls();
    for (const auto& c : cases) {
        // Whole lines are compared, so a mail to "to-minutes-ahead" could not be counted for
        // "to-minutes".
        EXPECT_EQ(std::count(made.begin(), made.end(), "email to-" + c.id + " ZEVO Scheduled Task Mail hi"),
                  c.runs ? 1 : 0)
            << c.id;
        auto r = row(c.id);
        EXPECT_EQ(r.task.status, c.status_after.empty() ? "pending" : c.status_after) << c.id;
        // The result quotes the unreadable text; the two failing cases both carry one, so the
        // dereference holds.
        if (c.status_after == "failed") EXPECT_EQ(*r.task.last_run_result, "Geçersiz zaman: " + *c.next_run);
    }
}

TEST_F(TickTest, ClockChangesNeverRunATaskTwiceOrNever) {
    // The hour 02:00-03:00 of 25 October 2026 occurs twice in Berlin: the later one counts.
    EXPECT_EQ(automation::parse_local_time("2026-10-25 02:30:00"), utc(2026, 10, 25, 1, 30));
    // After the repeated hour only winter time applies, one hour ahead of UTC.
    EXPECT_EQ(automation::parse_local_time("2026-10-25 03:30:00"), utc(2026, 10, 25, 2, 30));

    // A half-hourly task run at 02:50 summer time is next due 30 minutes later in
    // absolute time, although "02:20" winter time reads earlier as text.
    now_ = utc(2026, 10, 25, 0, 50);
    // 00:50 UTC is 02:50 in summer time. Adding 1800 seconds gives 01:20 UTC, which reads 02:20
    // because winter time has begun by then.
    add("fallback", "email", "hi", "interval:1800");
    tick();
    EXPECT_EQ(row("fallback").task.next_run.value_or(""), "2026-10-25 02:20:00");
    // It is 02:55 summer time now. Comparing texts would find 02:20 already past and send again,
    // although the run is still 25 minutes away.
    now_ = utc(2026, 10, 25, 0, 55);
    tick();
    // This is the exact due moment, so the second mail goes out here and the total becomes two.
    now_ = utc(2026, 10, 25, 1, 20);
    tick();
    EXPECT_EQ(calls().size(), 2u);

    // A clock set back a day: the task waits for its stamped time.
    now_ = utc(2026, 10, 24, 1, 21);
    // The next run is now stamped 01:50 UTC on the 25th, about a day ahead of this clock.
    tick();
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(row("fallback").task.status, "pending");
}

// Through passes of the tick on a moving clock: repeating tasks whose first
// run lies ahead wait for it, then run once and move one period on.
TEST_F(TickTest, FirstRunsAheadWaitForTheirTime) {
    add("daily", "email", "d", "daily", "2026-03-10 14:00:00");              // two hours ahead
    add("hourly", "email", "h", "interval:3600", "2026-03-10 14:00:00");     // likewise
    add("every45", "email", "e", "interval:+45", "2026-03-10 13:00:00");     // one hour ahead
    add("once-due", "email", "o", std::nullopt, "2026-03-10 12:00:00");      // now
    add("once-later", "email", "l", std::nullopt, "2026-03-10 15:00:00");
    // Counts by prefix; the space after the id stops it from matching a longer id.
    auto sent = [this](const std::string& id) {
        auto made = calls();
        return std::count_if(made.begin(), made.end(),
                             [&](const std::string& c) { return c.rfind("email to-" + id + " ", 0) == 0; });
    };
    // The counts are running totals, because the recorded calls are not cleared between passes.
    struct Pass {
        std::int64_t at;  // UTC; Berlin is one hour ahead
        int daily, hourly, every45, once_due, once_later;
    } passes[] = {
        {utc(2026, 3, 10, 11, 0), 0, 0, 0, 1, 0},
        {utc(2026, 3, 10, 11, 30), 0, 0, 0, 1, 0},
        {utc(2026, 3, 10, 11, 59, 59), 0, 0, 0, 1, 0},
        {utc(2026, 3, 10, 12, 0), 0, 0, 1, 1, 0},
        {utc(2026, 3, 10, 12, 0, 30), 0, 0, 1, 1, 0},
        {utc(2026, 3, 10, 12, 0, 45), 0, 0, 2, 1, 0},
        {utc(2026, 3, 10, 12, 59, 59), 0, 0, 3, 1, 0},
        {utc(2026, 3, 10, 13, 0), 1, 1, 3, 1, 0},
        {utc(2026, 3, 10, 13, 0, 30), 1, 1, 3, 1, 0},
    };
    for (const auto& p : passes) {
        now_ = p.at;
        tick();
        // The Berlin text of the pass, shown when a check fails, can be compared directly with the
        // due times above.
        const std::string when = *automation::local_time_text(p.at);
        EXPECT_EQ(sent("daily"), p.daily) << when;
        EXPECT_EQ(sent("hourly"), p.hourly) << when;
        EXPECT_EQ(sent("every45"), p.every45) << when;
        EXPECT_EQ(sent("once-due"), p.once_due) << when;
        EXPECT_EQ(sent("once-later"), p.once_later) << when;
    }
    // Both ran at 14:00 Berlin time. The cron text "daily" moves a task on by one hour, just like
    // "interval:3600".
    for (const char* id : {"daily", "hourly"}) {
        EXPECT_EQ(row(id).task.status, "pending") << id;
        EXPECT_EQ(row(id).task.next_run.value_or(""), "2026-03-10 15:00:00") << id;
    }
    // Missed periods are not caught up: the pass at 12:59:59 UTC sends one mail and counts 45
    // seconds from its own time. That gives 13:00:44 UTC, so the passes at 13:00:00 and 13:00:30
    // send nothing.
    EXPECT_EQ(row("every45").task.next_run.value_or(""), "2026-03-10 14:00:44");
    EXPECT_EQ(row("once-due").task.status, "completed");
    EXPECT_EQ(row("once-later").task.status, "pending");
}

// On a machine without a notification service (notify-send missing, or
// failing for want of a session bus) a reminder is still delivered.
TEST_F(TickTest, HeadlessRemindersSucceedAndAreLogged) {
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "notify-send fails" : "no notify-send");
        FakePrograms programs;
        programs.isolate(false);
        if (installed) programs.add_simple("notify-send", "", 1, "Cannot autolaunch D-Bus without X11 $DISPLAY\n");
        // Both rounds share one store, so each needs its own id.
        const std::string id = installed ? "bus" : "missing";
        add(id, "reminder", "water the plants " + id);
        auto o = options();
        o.notify = {};  // the real notifier
        // Cleared so that the line found below comes from this round.
        lines_.clear();
        automation::run_scheduler_tick(o);
        auto r = row(id);
        EXPECT_EQ(r.task.status, "completed");
        EXPECT_EQ(r.task.last_run_result.value_or(""), "Reminder delivered: water the plants " + id);
        EXPECT_NE(std::find(lines_.begin(), lines_.end(), "[SCHEDULER] Reminder delivered: water the plants " + id),
                  lines_.end());
    }
}

// A row still marked running had no outcome written. Recovery fails the one-time task with a fixed
// text and puts the repeating one back to pending, 600 seconds after now.
TEST_F(TickTest, RowsLeftRunningAreSettledNotResent) {
    add("once", "email", "hi", std::nullopt, std::nullopt, "running");
    add("repeat", "email", "hi", "interval:600", std::nullopt, "running");
    automation::recover_interrupted_tasks(options());
    auto once = row("once");
    EXPECT_EQ(once.task.status, "failed");
    EXPECT_EQ(once.task.last_run_result.value_or(""), automation::kInterruptedText);
    auto repeat = row("repeat");
    EXPECT_EQ(repeat.task.status, "pending");
    EXPECT_EQ(repeat.task.next_run.value_or(""), "2026-03-10 12:10:00");
    // Neither row is due at 12:00, so recovery followed by a tick sends no mail.
    tick();
    EXPECT_TRUE(calls().empty());
}

// Each row must be taken by just one of two overlapping passes. Twenty mails at 5 ms or more each
// give the threads time to compete for the same rows.
TEST_F(TickTest, TwoTicksSendOneRowOnce) {
    for (int i = 0; i < 20; ++i) add("t" + std::to_string(i), "email", "hi");
    auto slow = options();
    // The copy is taken before slow.email is replaced; calling slow.email from the new lambda
    // would recurse without end.
    auto inner = slow.email;
    slow.email = [inner](const std::string& a, const std::string& b, const std::string& c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return inner(a, b, c);
    };
    std::thread first([&] { automation::run_scheduler_tick(slow); });
    std::thread second([&] { automation::run_scheduler_tick(slow); });
    // Both threads use slow by reference, so they have to end before it goes out of scope and
    // before the calls are counted.
    first.join();
    second.join();
    EXPECT_EQ(calls().size(), 20u);
}

// The first pass stops after 50 of the 60 due rows and leaves the other ten pending. The second
// tick sends those at the same clock time.
TEST_F(TickTest, APassRunsAtMostItsShare) {
    for (int i = 0; i < 60; ++i) add("t" + std::to_string(i), "email", "hi");
    tick();
    EXPECT_EQ(calls().size(), 50u);
    tick();
    EXPECT_EQ(calls().size(), 60u);
}

}  // namespace
}  // namespace zevo::testing
