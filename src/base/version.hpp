#pragma once
// The version this program was built as: CMake's project version. Node info,
// the swarm identify agent and the update check all report it, so they agree.
#include <string_view>

#include "zevo_build_version.hpp"

namespace zevo::base {

inline constexpr std::string_view kBuildVersion = ZEVO_BUILD_VERSION;

}  // namespace zevo::base
