#include "base/env.hpp"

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

}  // namespace zevo::env
