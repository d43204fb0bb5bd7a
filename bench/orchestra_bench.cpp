// route() over a catalog of 20 manifests of 2,000 parts each (target: under
// 50 ms, the first call of the process included). Usage: orchestra_bench [--check]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_goals.hpp"
#include "models/orchestra.hpp"
#include "shards/assignment.hpp"

namespace fs = std::filesystem;

// Writes the catalog to a temporary folder first, then times route() on five requests, 20 calls
// each. No route() call may come before the loop, or the first-call figure would lose its meaning.
int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    // -1 stands for "no call timed yet".
    double first_of_process = -1, worst_of_all = 0;
    fs::path root = fs::temp_directory_path() / ("zevo-orchestra-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "work" / "manifests");
    // HOME and the working folder both change before shards_dir() and route() are called, so they
    // work on the generated files and not on the user's.
    setenv("HOME", root.c_str(), 1);
    fs::current_path(root / "work");
    const char* prefixes[] = {"brain", "coder", "vision", "image", "video"};
    for (int m = 0; m < 20; ++m) {
        // Five prefixes over 20 models give four of each, such as coder-model-1, -6, -11 and -16.
        std::string id = std::string(prefixes[m % 5]) + "-model-" + std::to_string(m);
        nlohmann::json j{{"model_id", id}, {"hf_repo", "org/" + id}, {"total_parts", 2000},
                         {"total_bytes", 1000000000ULL + m}, {"shard_size_bytes", 1 << 20}};
        // Refers to the array inside j, so the parts pushed below land in the manifest itself.
        // Part 3 covers bytes 3000 to 3999, both ends included, and 2000 such parts make up the
        // file_bytes of 2,000,000.
        auto& parts = j["parts"] = nlohmann::json::array();
        for (int p = 0; p < 2000; ++p)
            parts.push_back({{"shard_id", id + "#" + std::to_string(p)},
                             {"file", "model.gguf"},
                             {"url", "https://example.invalid/" + id + "/model.gguf"},
                             {"start", p * 1000},
                             {"end", p * 1000 + 999},
                             {"bytes", 1000},
                             {"file_sha256", std::string(64, 'a')},
                             {"file_bytes", 2000000}});
        // The temporary stream closes at the end of the statement, so the manifest is complete on
        // disk before it is read.
        std::ofstream(root / "work" / "manifests" / (id + ".json")) << j.dump();
        // True for m = 1, 6, 11 and 16, which makes 8,000 part files.
        if (m % 5 == 1) {  // code models: every part held (empty files of the right size are enough for stat)
            fs::path dir = zevo::shards::shards_dir() / id;
            fs::create_directories(dir);
            for (int p = 0; p < 2000; ++p) {
                fs::path f = dir / zevo::shards::safe_name(id + "#" + std::to_string(p));
                std::ofstream(f) << "";
                // Grows the empty file to the 1000 bytes its manifest entry names, without writing
                // data.
                fs::resize_file(f, 1000);
            }
        }
    }
    const char* requests[] = {"kodumu debug et", "merhaba", "bir logo tasarla", "make a video", "bu resimde ne var"};
    std::printf("%-22s %10s %10s %10s\n", "request", "first ms", "mean ms", "max ms");
    for (const char* req : requests) {
        using clock = std::chrono::steady_clock;
        double first = 0, total = 0, worst = 0;
        const int runs = 20;
        for (int i = 0; i < runs; ++i) {
            auto t0 = clock::now();
            auto r = zevo::models::route(req);
            double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
            if (i == 0) first = ms;
            // Set once, by the first call for the first request, since a measured time is never
            // negative.
            if (first_of_process < 0) first_of_process = ms;
            worst_of_all = std::max(worst_of_all, ms);
            total += ms;
            if (ms > worst) worst = ms;
            // An answer without a model would make the timing meaningless, so the program ends
            // with a failure.
            if (r["model_id"].get<std::string>().empty()) return 1;
        }
        std::printf("%-22s %10.2f %10.2f %10.2f\n", req, first, total / runs, worst);
    }
    std::printf("first route() of the process: %.2f ms\n", first_of_process);
    goals.goal("the first route() of the process under 50 ms", first_of_process < 50);
    // The maximum includes the first call, so this goal cannot pass when the one above fails.
    goals.goal("every route() under 50 ms", worst_of_all < 50);
    // Steps out of the folder before it is deleted, so the process does not keep a removed working
    // folder.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
    return goals.exit_code();
}
