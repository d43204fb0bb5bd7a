/*
 * Supplies the current time and turns time points into Unix counts and date texts. now asks the
 * function stored by set_clock, or the system clock when none is set; that slot is the only shared
 * state and is guarded by one mutex. The text functions break a time down through to_tm and differ
 * only in zone and layout.
 */
#include "base/time_fmt.hpp"

#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace zevo::base {
namespace {
std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<std::function<TimePoint()>>& clock_slot() {
    static std::shared_ptr<std::function<TimePoint()>> slot;
    return slot;
}

// For half a second before the epoch, to_time_t may give 0; that is later than t, so it is stepped
// back to -1.
std::tm to_tm(TimePoint t, bool utc) {
    std::time_t secs = Clock::to_time_t(t);
    // to_time_t truncates toward zero for negative fractions; keep floor semantics.
    if (Clock::from_time_t(secs) > t) --secs;
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    return tm;
}

std::string sql_form(const std::tm& tm) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

TimePoint now() {
    std::shared_ptr<std::function<TimePoint()>> source;
    {
        // Only the pointer is copied under the lock. The source runs outside it, so it may call
        // set_clock itself, and the copy keeps it alive if it is replaced meanwhile.
        std::lock_guard lock(clock_mutex());
        source = clock_slot();
    }
    return source ? (*source)() : Clock::now();
}

void set_clock(std::function<TimePoint()> source) {
    std::lock_guard lock(clock_mutex());
    clock_slot() = source ? std::make_shared<std::function<TimePoint()>>(std::move(source)) : nullptr;
}

// Rounds down before the epoch too: -1.5 s gives -2, not -1.
std::int64_t unix_seconds(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(TimePoint t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string rfc3339_utc(TimePoint t, FractionDigits digits) {
    std::tm tm = to_tm(t, true);
    auto since = t.time_since_epoch();
    auto whole = std::chrono::floor<std::chrono::seconds>(since);
    // Since whole is rounded down, the remainder is never negative: -0.5 s gives -1 and 500000000
    // ns, matching the seconds from to_tm.
    long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count();
    std::string frac;
    switch (digits) {
        case FractionDigits::None: break;
        // Shorter forms cut digits off and do not round, so 999600000 ns is written .999 and
        // cannot carry into the seconds.
        case FractionDigits::Millis: frac = fmt::format(".{:03}", nanos / 1000000); break;
        case FractionDigits::Micros: frac = fmt::format(".{:06}", nanos / 1000); break;
        case FractionDigits::Nanos: frac = fmt::format(".{:09}", nanos); break;
        case FractionDigits::Auto:
            if (nanos == 0)
                break;
            else if (nanos % 1000000 == 0)
                frac = fmt::format(".{:03}", nanos / 1000000);
            else if (nanos % 1000 == 0)
                frac = fmt::format(".{:06}", nanos / 1000);
            else
                frac = fmt::format(".{:09}", nanos);
            break;
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string sql_datetime_utc(TimePoint t) { return sql_form(to_tm(t, true)); }
std::string sql_datetime_local(TimePoint t) { return sql_form(to_tm(t, false)); }

}  // namespace zevo::base
