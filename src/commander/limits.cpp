#include "commander/limits.hpp"

#include <mutex>

namespace zevo::commander {

namespace {
std::mutex g_mutex;
SynthesisLimits g_limits;
}  // namespace

SynthesisLimits synthesis_limits() {
    std::lock_guard lock(g_mutex);
    return g_limits;
}

void set_synthesis_limits(const SynthesisLimits& limits) {
    std::lock_guard lock(g_mutex);
    g_limits = limits;
}

}  // namespace zevo::commander
