#pragma once
// The process environment, read through one place so tests can set it.
#include <chrono>
#include <optional>
#include <string>

namespace zevo::env {

// The value of a variable, or nullopt when it is unset.
std::optional<std::string> get(const char* name);
// True when the variable is set to exactly `expected`.
bool equals(const char* name, const std::string& expected);
// A setting of whole seconds: the variable as a positive decimal number, else the fallback.
std::chrono::seconds seconds_or(const char* name, std::chrono::seconds fallback);

}  // namespace zevo::env
