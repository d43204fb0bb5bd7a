// Model assembly against the plain tools: a model of GIB gibibytes (default
// 2) cut into 256 MiB parts and into 32 MiB parts is rebuilt (joined and
// flushed to disk) by assembled_model_path in a child process, beside `cat`
// of the parts into a file and `sync` of that file, in the same run with a
// warm cache.
// Goals: at most 1.2 times the tools' wall time; peak resident memory of the
// assembling process under 64 MiB.
// Usage: shard_assembly_bench [--check] [--gib N] [--dir FOLDER]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_goals.hpp"
#include "shards/assembly.hpp"
#include "shards/catalog.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The 64-bit type keeps products such as l.parts * l.part_bytes from wrapping once a model reaches
// 4 GiB.
constexpr std::uint64_t MiB = 1u << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs argv with stdout sent to `out` (or /dev/null); the exit status and peak memory in KiB.
std::pair<int, long> run(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                         const std::vector<std::string>& extra_env = {}) {
    // The extra entries go in front of the inherited ones: getenv in the child scans from the
    // start, so an extra entry wins over an inherited variable of the same name.
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    // Pointers are taken only once env_text is complete, because a later emplace_back could move
    // the strings and leave these dangling. The closing null marks the end of the list for exec.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // exec wants mutable char pointers, so the const arguments are copied first. All of this is
    // allocated before fork, which leaves the child only system calls to make.
    std::vector<std::string> copy(args);
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // O_CLOEXEC drops this descriptor at exec, while the duplicate on 1 does not inherit the
        // flag and stays open as the program's stdout.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // _exit leaves the parent's copied stdio buffers unflushed. Status 126 means the output
        // could not be set up, 127 that exec itself failed.
        if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // wait4 fills in the usage of this one child, so the peak is not mixed with that of children
    // run earlier.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // A child ended by a signal has no exit status; 128 stands in for it, so callers comparing
    // with 0 see a failure.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, usage.ru_maxrss};
}

struct Layout {
    std::uint64_t part_bytes;
    std::size_t parts;
};

// Writes the parts (pseudo-random bytes) and the manifest.
void prepare(const zevo::shards::ShardPaths& paths, const std::string& id, const Layout& l) {
    fs::create_directories(paths.manifests);
    const fs::path dir = paths.shards() / id;
    fs::create_directories(dir);
    std::string buffer(MiB, '\0');
    // A fixed non-zero seed: the xorshift step below would stay at zero for ever if it began
    // there. The state carries on from part to part, so the parts differ, yet each run writes the
    // same bytes.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    json parts = json::array();
    for (std::size_t i = 0; i < l.parts; ++i) {
        // main builds the same "model.gguf#" + index names to find the parts again, so the two
        // must change together.
        const std::string shard_id = "model.gguf#" + std::to_string(i);
        std::ofstream out(dir / zevo::shards::safe_name(shard_id), std::ios::binary);
        // Whole buffers are written, so part_bytes has to be a multiple of 1 MiB, as both layouts
        // are.
        for (std::uint64_t done = 0; done < l.part_bytes; done += MiB) {
            for (std::size_t k = 0; k < buffer.size(); k += 8) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                std::memcpy(buffer.data() + k, &state, 8);
            }
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        }
        // "end" is inclusive: with 32 MiB parts, part 1 runs from 33554432 to 67108863.
        parts.push_back({{"shard_id", shard_id}, {"file", "model.gguf"}, {"url", "http://127.0.0.1:9/"},
                         {"start", i * l.part_bytes}, {"end", (i + 1) * l.part_bytes - 1}, {"bytes", l.part_bytes}});
    }
    // The temporary stream closes at the end of this statement, so the manifest is fully written
    // before prepare returns.
    std::ofstream(paths.manifests / (id + ".json"))
        << json{{"model_id", id}, {"total_parts", l.parts}, {"total_bytes", l.parts * l.part_bytes}, {"parts", parts}}
               .dump();
}

}  // namespace

int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    // The child branch, entered when run() passes the model id in the environment. It must come
    // before remove_all below, which would delete the parts the parent has just prepared.
    if (const char* child = std::getenv("ZEVO_BENCH_ASSEMBLE")) {
        const char* root = std::getenv("ZEVO_BENCH_ROOT");
        zevo::shards::ShardPaths paths{fs::path(root) / "data", fs::path(root) / "manifests"};
        return zevo::shards::assembled_model_path(paths, child) ? 0 : 1;
    }
    std::uint64_t gib = 2;
    fs::path root = fs::current_path() / "shard_assembly_bench.data";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--gib") == 0) gib = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--dir") == 0) root = fs::path(argv[i + 1]) / "shard_assembly_bench.data";
    }
    fs::remove_all(root);
    const zevo::shards::ShardPaths paths{root / "data", root / "manifests"};
    // Both layouts add up to the same model: with gib at 2, 8 parts of 256 MiB or 64 parts of 32
    // MiB.
    const Layout layouts[] = {{256 * MiB, static_cast<std::size_t>(gib * 4)}, {32 * MiB, static_cast<std::size_t>(gib * 32)}};

    std::printf("%-18s %10s %10s %8s %12s\n", "layout", "ours s", "tools s", "ratio", "peak MiB");
    for (const auto& l : layouts) {
        const std::string id = "bench-" + std::to_string(l.part_bytes / MiB);
        prepare(paths, id, l);
        std::vector<std::string> part_files;
        for (std::size_t i = 0; i < l.parts; ++i)
            part_files.push_back((paths.shards() / id / zevo::shards::safe_name("model.gguf#" + std::to_string(i))).string());
        // Warm the cache with one read of every part.
        std::vector<std::string> warm{"cat"};
        warm.insert(warm.end(), part_files.begin(), part_files.end());
        run(warm);

        const fs::path rebuilt = paths.models() / id / "model.gguf";
        const auto ours_start = Clock::now();
        // This same program is started again, so process start-up is inside our time, as it is for
        // cat and sync below, and the peak comes from the child.
        const auto [ours_status, peak_kib] = run({"/proc/self/exe"}, "/dev/null",
                                                 {"ZEVO_BENCH_ASSEMBLE=" + id, "ZEVO_BENCH_ROOT=" + root.string()});
        const double ours = seconds_since(ours_start);
        // The status is tested first because file_size throws when the file does not exist.
        if (ours_status != 0 || fs::file_size(rebuilt) != l.parts * l.part_bytes) {
            std::printf("assembly of %s failed\n", id.c_str());
            return 2;
        }
        fs::remove(rebuilt);

        const std::string joined = (root / "joined.gguf").string();
        const auto tools_start = Clock::now();
        std::vector<std::string> cat{"cat"};
        cat.insert(cat.end(), part_files.begin(), part_files.end());
        run(cat, joined);
        // Timed together with cat, since our side also flushes its result to disk.
        run({"sync", joined});
        const double tools = seconds_since(tools_start);
        fs::remove(joined);

        const std::string name = std::to_string(l.parts) + " x " + std::to_string(l.part_bytes / MiB) + " MiB";
        std::printf("%-18s %10.2f %10.2f %8.2f %12.1f\n", name.c_str(), ours, tools, ours / tools, peak_kib / 1024.0);
        goals.goal(name + ": at most 1.2 x the tools' time", ours <= 1.2 * tools);
        // ru_maxrss is in KiB on Linux, so the limit is 65536 and a peak of exactly that misses
        // the goal.
        goals.goal(name + ": peak memory under 64 MiB", peak_kib < 64 * 1024);
        // Each layout's files go before the next is prepared, so the disk never holds the parts of
        // both.
        fs::remove_all(paths.shards() / id);
        fs::remove_all(paths.models() / id);
    }
    fs::remove_all(root);
    return goals.exit_code();
}
