// Keyword stage of the intent classifier on a generated corpus, one thread,
// model stage off: requests per second and the 99th percentile latency, side
// by side with a plain Python reference of the same rules run on the same
// corpus. Both must agree on every request (intent and its four parameters),
// and ours must classify at least five times as many requests per second.
//
//   intent_bench [count] [--ours-only]     (count: default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "intent_corpus.hpp"

using namespace zevo;

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const bool ours_only = argc > 2 && std::string(argv[2]) == "--ours-only";
    const auto corpus = bench::intent_corpus(count);
    std::size_t short_ones = 0, bytes = 0;
    for (const auto& q : corpus) {
        short_ones += bench::corpus_char_count(q) < 200;
        bytes += q.size();
    }
    std::printf("corpus: %zu requests, %zu%% under 200 characters, %.1f KB\n", corpus.size(),
                corpus.empty() ? 0 : short_ones * 100 / corpus.size(), bytes / 1024.0);

    std::vector<commander::IntentResult> ours;
    ours.reserve(corpus.size());
    std::vector<double> micros;
    micros.reserve(corpus.size());
    for (int warm = 0; warm < 200 && warm < static_cast<int>(corpus.size()); ++warm)
        (void)commander::classify_intent(corpus[warm], false);
    const auto began = std::chrono::steady_clock::now();
    for (const auto& q : corpus) {
        const auto t0 = std::chrono::steady_clock::now();
        ours.push_back(commander::classify_intent(q, false));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    const double rate = corpus.size() / seconds;

    if (ours_only) {
        std::printf("ours: %.0f requests/s, p99 %.1f µs\n", rate, p99);
        return 0;
    }
    auto ref = bench::run_intent_reference(corpus, std::string(ZEVO_SOURCE_DIR) + "/bench/ref/intent_ref.py");
    if (!ref) {
        std::printf("reference: %s\n", ref.error().c_str());
        return 2;
    }
    const double ref_rate = ref->seconds > 0 ? corpus.size() / ref->seconds : 0;

    std::size_t differ = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto row = bench::intent_row(ours[i]);
        if (row == ref->rows[i]) continue;
        if (++differ <= 10)
            std::printf("differs: %s\n  ours: %s\n  ref:  %s\n", nlohmann::json(corpus[i]).dump().c_str(),
                        row.dump().c_str(), ref->rows[i].dump().c_str());
    }

    std::printf("%-22s %14s %10s\n", "", "requests/s", "p99 µs");
    std::printf("%-22s %14.0f %10.1f\n", "ours (C++, ICU)", rate, p99);
    std::printf("%-22s %14.0f %10s\n", "reference (Python)", ref_rate, "-");
    std::printf("speed-up %.1fx (goal 5x); %zu of %zu requests differ\n", ref_rate > 0 ? rate / ref_rate : 0.0, differ,
                corpus.size());
    return differ == 0 && rate >= 5 * ref_rate ? 0 : 1;
}
