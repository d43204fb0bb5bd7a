#pragma once
// The name of the operating system the node runs on.
#include <string>

namespace zevo::platform {

// "Linux", "macOS", "Windows" or "unknown".
std::string os_name();

}  // namespace zevo::platform
