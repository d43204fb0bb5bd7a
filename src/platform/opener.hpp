#pragma once
// Opens a web address with the system's handler (xdg-open on Linux, open on
// macOS). Only http and https addresses are opened.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::platform {

inline constexpr std::size_t kMaxOpenableUrlBytes = 8192;

// True for an absolute http:// or https:// address with a host, at most
// kMaxOpenableUrlBytes long and without blanks or control characters.
bool is_openable_url(std::string_view url);

// Starts the handler (found on PATH) and does not wait for it.
Status open_url(std::string_view url);

}  // namespace zevo::platform
