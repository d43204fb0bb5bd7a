/*
 * Draws one token id from a row of logits by a temperature softmax cut at top_p, falling back to
 * argmax when no logit is finite. The generator and the scratch vector live across calls, so each
 * draw depends on the earlier ones and calls on one Sampler must not overlap.
 */
#include "models/local_model/sampler.hpp"

#include <algorithm>
#include <cmath>

namespace zevo::models::local_model {

Sampler::Sampler(std::uint64_t seed, double temperature, double top_p)
    : rng_(seed), temperature_(std::isnan(temperature) ? MIN_TEMPERATURE : std::max(temperature, MIN_TEMPERATURE)),
      top_p_(top_p) {}

std::uint32_t argmax(std::span<const float> logits) {
    return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

std::uint32_t Sampler::sample(std::span<const float> logits) {
    if (logits.empty()) return 0;
    double max_logit = -INFINITY;
    for (float l : logits)
        if (std::isfinite(l)) max_logit = std::max(max_logit, static_cast<double>(l));
    if (!std::isfinite(max_logit)) return argmax(logits);
    scratch_.clear();
    double sum = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        double l = logits[i];
        if (!std::isfinite(l)) continue;
        // Subtracting the maximum keeps the exponent at or below 0, so exp cannot overflow and sum
        // is at least 1.
        double p = std::exp((l - max_logit) / temperature_);
        if (p <= 0) continue;
        scratch_.emplace_back(p, static_cast<std::uint32_t>(i));
        sum += p;
    }
    std::sort(scratch_.begin(), scratch_.end(), [](const auto& a, const auto& b) {
        // Ties go to the lower id, which keeps a seeded draw repeatable.
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    double kept = 0;
    std::size_t n = 0;
    while (n < scratch_.size()) {
        kept += scratch_[n].first / sum;
        ++n;
        // Probabilities 0.6, 0.3, 0.1 with top_p 0.8 keep two tokens.
        if (kept >= top_p_) break;
    }
    double kept_mass = 0;
    for (std::size_t i = 0; i < n; ++i) kept_mass += scratch_[i].first;
    double r = std::uniform_real_distribution<double>(0.0, kept_mass)(rng_);
    for (std::size_t i = 0; i < n; ++i) {
        r -= scratch_[i].first;
        if (r < 0) return scratch_[i].second;
    }
    // Reached when rounding leaves r at or above 0.
    return scratch_[n - 1].second;
}

}  // namespace zevo::models::local_model
