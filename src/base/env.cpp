/*
 * Reads environment variables through get(), which the comparison and the parsing of seconds build
 * on, so unset stays distinct from set but empty.
 */
#include "base/env.hpp"

#include <charconv>
#include <cstdlib>

namespace zevo::env {

std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool equals(const char* name, const std::string& expected) {
    auto value = get(name);
    return value && *value == expected;
}

std::chrono::seconds seconds_or(const char* name, std::chrono::seconds fallback) {
    auto v = get(name);
    if (!v) return fallback;
    long long n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The number must fill the whole value: "15s", " 15", "0" and an empty value give the
    // fallback.
    if (ec != std::errc() || p != v->data() + v->size() || n <= 0) return fallback;
    return std::chrono::seconds(n);
}

}  // namespace zevo::env
