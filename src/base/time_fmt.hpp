#pragma once
// Wall-clock access (with a seam for tests) and the time texts the system writes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zevo::base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The current time; tests may replace the source with set_clock.
TimePoint now();
void set_clock(std::function<TimePoint()> source);  // empty function restores the real clock

std::int64_t unix_seconds(TimePoint t = now());
std::int64_t unix_millis(TimePoint t = now());

enum class FractionDigits { None, Millis, Micros, Nanos, Auto };

// RFC 3339 in UTC with the offset written "+00:00", e.g. 2026-12-17T02:02:13+00:00.
// Auto writes 0, 3, 6 or 9 fraction digits, the fewest that keep the value exact.
std::string rfc3339_utc(TimePoint t = now(), FractionDigits digits = FractionDigits::Auto);

// "YYYY-MM-DD HH:MM:SS" in UTC, as SQLite's datetime('now') writes it.
std::string sql_datetime_utc(TimePoint t = now());
// The same form in the machine's local time.
std::string sql_datetime_local(TimePoint t = now());

}  // namespace zevo::base
