#pragma once
// The time limits of every exchange answer synthesis has with the local model
// server, in one place so that tests can shorten them.
#include <chrono>

namespace zevo::commander {

struct SynthesisLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(3)};
    std::chrono::milliseconds chat{std::chrono::seconds(300)};
    // The model list is small: a server that accepts and never answers must
    // not hold a chat back for minutes.
    std::chrono::milliseconds model_list{std::chrono::seconds(5)};
    std::chrono::milliseconds extraction{std::chrono::seconds(60)};
};

SynthesisLimits synthesis_limits();
void set_synthesis_limits(const SynthesisLimits& limits);

}  // namespace zevo::commander
