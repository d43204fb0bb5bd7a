#pragma once
// Nucleus sampling: softmax of logits / temperature (temperature at least
// 0.01, NaN counts as 0.01), the most probable tokens kept until their
// probabilities reach top_p, one drawn with a generator seeded by `seed`.
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace zevo::models::local_model {

inline constexpr double MIN_TEMPERATURE = 0.01;

class Sampler {
public:
    Sampler(std::uint64_t seed, double temperature, double top_p);
    std::uint32_t sample(std::span<const float> logits);
    double temperature() const { return temperature_; }

private:
    std::mt19937_64 rng_;
    double temperature_;
    double top_p_;
    std::vector<std::pair<double, std::uint32_t>> scratch_;
};

std::uint32_t argmax(std::span<const float> logits);

}  // namespace zevo::models::local_model
