#pragma once
// The process environment, read through one place so tests can set it.
#include <optional>
#include <string>

namespace zevo::env {

// The value of a variable, or nullopt when it is unset.
std::optional<std::string> get(const char* name);
// True when the variable is set to exactly `expected`.
bool equals(const char* name, const std::string& expected);

}  // namespace zevo::env
