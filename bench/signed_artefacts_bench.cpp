// Signed artefacts, ours beside the same steps in Node (noble + multiformats)
// in the same run: signing the "deepseek-v4" manifest (canonical JSON, CID,
// Ed25519 and hybrid signatures) and verifying the record, and producing and
// verifying a knowledge bundle. Goal: at least the Node rate for both.
// Usage: signed_artefacts_bench [--check] [--seconds S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "bench_goals.hpp"
#include "shards/knowledge_bundle.hpp"
#include "shards/signed_manifest.hpp"

using Clock = std::chrono::steady_clock;
using zevo::bench::rate;
namespace fs = std::filesystem;

namespace {


}  // namespace

int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    double seconds = 1.5;
    // Stepping by one finds --seconds after a lone flag such as --check; the bound i + 1 < argc
    // guarantees that a value follows it.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);

    // Key files in a scratch home, made before timing.
    const fs::path home = fs::temp_directory_path() / ("zevo-artefacts-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    // An untimed first signing, so a failure ends the program before anything is measured.
    if (!zevo::shards::sign_manifest("deepseek-v4")) {
        std::printf("signing failed\n");
        return 1;
    }
    // Shared by both timed loops: one bad round turns it false for good, and the first goal at the
    // end then fails.
    bool all_good = true;
    const double manifest_rate = rate(
        [&] {
            auto record = zevo::shards::sign_manifest("deepseek-v4");
            // The order matters: record is tested before it is dereferenced.
            all_good = all_good && record && zevo::shards::check_signed_manifest(*record).ok();
        },
        seconds);
    // Made once outside the timed function, so key generation does not count towards the bundle
    // rate.
    const auto signer = zevo::crypto::SignerIdentity::generate();
    // Serialises to 1012 bytes: 1000 letters and 12 characters of JSON around them.
    const std::string payload = nlohmann::json{{"skill", std::string(1000, 'x')}}.dump();
    const double bundle_rate = rate(
        [&] {
            const auto bundle = zevo::shards::produce(signer, "Zevo", payload);
            // verify returns an optional that holds a value on failure, so an empty one is the
            // good result.
            all_good = all_good && !zevo::shards::verify(bundle, signer.public_key()).has_value();
        },
        seconds);
    fs::remove_all(home);

    // Zero means no Node figure. It stays when the run fails or a key is absent, and the code
    // below then prints a ratio of 0.
    double node_manifest = 0, node_bundle = 0;
    zevo::base::ProcessSpec spec;
    spec.argv = {"node", std::string(ZEVO_SOURCE_DIR) + "/tests/interop/crypto/signed_artefacts_bench.mjs",
                 std::to_string(seconds)};
    spec.timeout = std::chrono::seconds(120);
    auto node = zevo::base::run_process(spec);
    if (node && node->success()) {
        // With exceptions off, malformed output gives a discarded value, which is not an object,
        // so both rates stay 0.
        auto j = nlohmann::json::parse(node->out, nullptr, false);
        if (j.is_object()) {
            node_manifest = j.value("manifest", 0.0);
            node_bundle = j.value("bundle", 0.0);
        }
    } else {
        // An empty result carries its own error text; a process that ran but failed is reported
        // through its stderr.
        std::printf("node run failed: %s\n", node ? node->err.c_str() : node.error().c_str());
    }

    std::printf("| %-46s | %10s | %10s | %6s |\n", "per second", "zevo", "node", "ratio");
    std::printf("| %-46s | %10.1f | %10.1f | %6.2f |\n", "sign + verify deepseek-v4 manifest (hybrid)", manifest_rate,
                node_manifest, node_manifest > 0 ? manifest_rate / node_manifest : 0);
    std::printf("| %-46s | %10.1f | %10.1f | %6.2f |\n", "produce + verify knowledge bundle (1 KB)", bundle_rate,
                node_bundle, node_bundle > 0 ? bundle_rate / node_bundle : 0);
    goals.goal("every record verified", all_good);
    // Without the test for a positive Node rate, a failed Node run would let any rate of ours pass
    // against 0.
    goals.goal("manifest sign + verify at least the Node rate", node_manifest > 0 && manifest_rate >= node_manifest);
    goals.goal("bundle produce + verify at least the Node rate", node_bundle > 0 && bundle_rate >= node_bundle);
    return goals.exit_code();
}
