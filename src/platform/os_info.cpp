/*
 * Names the operating system the program was built for, chosen at compile time.
 */
#include "platform/os_info.hpp"

namespace zevo::platform {

std::string os_name() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(__linux__)
    return "Linux";
#elif defined(_WIN32)
    return "Windows";
#else
    return "unknown";
#endif
}

}  // namespace zevo::platform
