// Throughput of the cryptographic base: hybrid signing and verification,
// sealing and opening 64 KiB records, BLAKE3 hashing; then BLAKE3 over a
// 1 GiB file, one thread pinned to one core, beside `b3sum --num-threads 1`
// on the same file and core (goal: at least 0.95x). Prints a table.
// Usage: crypto_bench [--check] [--file-mib N]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/process.hpp"
#include "bench_goals.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hybrid.hpp"
#include "crypto/sodium_init.hpp"

using namespace zevo::crypto;
using Clock = std::chrono::steady_clock;
using zevo::bench::rate;

namespace {


// Only a miss is recorded as a goal, so a met target shows "ok" in the table without a goal line
// of its own. A value equal to the target passes.
void row(zevo::bench::Goals& goals, const char* what, double value, const char* unit, double target) {
    std::printf("| %-34s | %12.1f %-5s | %10.0f %-5s | %-4s |\n", what, value, unit, target, unit,
                value >= target ? "ok" : "LOW");
    if (value < target) goals.goal(what, false);
}

// Keeps the shortest run, since other work on the machine can only lengthen a time. The first
// failing run ends the loop with -1, so a caller has to test for a negative result before dividing
// by it.
double best_seconds(int runs, const std::function<bool()>& op) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!op()) return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// BLAKE3 over one file, ours and b3sum's, both on the core this runs on.
void file_hashing(std::size_t mib, zevo::bench::Goals& goals) {
    namespace fs = std::filesystem;
    // Pins the calling thread to the core it is on at this moment. The mask is never restored,
    // which is why main calls this function after all its other measurements.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);  // b3sum inherits it

    const fs::path file = fs::temp_directory_path() / ("zevo-crypto-bench-" + std::to_string(::getpid()));
    {
        // The block is 1 MiB, so the loop count is the file size in MiB. The enclosing braces
        // close the stream, flushing the file to its full length before anything hashes it.
        Bytes block(1 << 20);
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < mib; ++i) {
            random_bytes(block);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string ours_hex, theirs_hex;
    const double ours = best_seconds(3, [&] {
        auto d = blake3_hash_file(file);
        if (d) ours_hex = zevo::base::hex_encode(Bytes(d->begin(), d->end()));
        return d.ok();
    });
    zevo::base::ProcessSpec b3sum{{"b3sum", "--num-threads", "1", "--no-names", file.string()}};
    b3sum.timeout = std::chrono::minutes(2);
    // The time covers the whole child process, its start and exit included, while ours above
    // covers just the call.
    const double theirs = best_seconds(3, [&] {
        auto r = zevo::base::run_process(b3sum);
        // A 32-byte digest is 64 hex characters; the cut drops the newline that follows it.
        if (r && r->success()) theirs_hex = r->out.substr(0, 64);
        return r && r->success();
    });
    std::error_code ec;
    fs::remove(file, ec);

    const double gib = static_cast<double>(mib) / 1024.0;
    std::printf("\nBLAKE3 over a %zu MiB file, one core (cpu %d), best of 3\n", mib, sched_getcpu());
    std::printf("| %-18s | %10s | %9s |\n|%s|%s|%s|\n", "hasher", "seconds", "GiB/s", std::string(20, '-').c_str(),
                std::string(12, '-').c_str(), std::string(11, '-').c_str());
    std::printf("| %-18s | %10.3f | %9.2f |\n", "ours", ours, gib / ours);
    // Without a reference time no ratio exists, so a missing b3sum counts as a missed goal and
    // makes a --check run fail.
    if (theirs < 0) {
        std::printf("b3sum: not run (apt-get install b3sum); no reference\n");
        goals.goal("BLAKE3 file hashing beside b3sum (b3sum missing)", false);
        return;
    }
    std::printf("| %-18s | %10.3f | %9.2f |\n", "b3sum, 1 thread", theirs, gib / theirs);
    // Both hashed the same file, so the speed ratio is the inverse of the times: 2.0 s for b3sum
    // and 1.6 s for ours gives 1.25x.
    std::printf("ours / b3sum: %.2fx; same digest: %s\n", theirs / ours, ours_hex == theirs_hex ? "yes" : "NO");
    goals.goal("BLAKE3 file hashing >= 0.95x b3sum --num-threads 1", theirs / ours >= 0.95);
    goals.goal("BLAKE3 file digest equals b3sum's", ours_hex == theirs_hex);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the option loop: it removes --check from argv and lowers argc.
    zevo::bench::Goals goals(argc, argv);
    std::size_t file_mib = 1024;
    // The bound i + 1 < argc ensures a value follows the option. Text that is no number reads as 0
    // and is raised to 1 MiB.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--file-mib") file_mib = std::max(1, std::atoi(argv[i + 1]));
    const auto id = SignerIdentity::generate();
    const std::string message(1024, 'm');
    const auto sig = id.sign(bytes_of(message));
    // Writes to a volatile must be kept, so the compiler can't discard the results of the measured
    // calls.
    volatile bool sink = false;

    const double sign_rate = rate([&] { sink = id.sign(bytes_of(message)).ml_dsa.empty(); });
    const double verify_rate = rate([&] { sink = hsign::verify(id.public_key(), bytes_of(message), sig).ok(); });

    std::array<std::uint8_t, 32> key{};
    random_bytes(key);
    Bytes record(64 * 1024);
    random_bytes(record);
    const auto aad = bytes_of("bench-label");
    // Sealed once here, so the opening rate below contains no sealing work.
    const auto sealed = seal_with_key(key, record, aad).value();
    // Turns operations into decimal megabytes: a record is 0.065536 MB, so 10,000 seals per second
    // make 655.36 MB/s.
    const double mb = static_cast<double>(record.size()) / 1e6;
    const double seal_rate = rate([&] { sink = seal_with_key(key, record, aad).ok(); }) * mb;
    const double open_rate = rate([&] { sink = open_with_key(key, sealed, aad).ok(); }) * mb;

    Bytes big(16 * 1024 * 1024);
    random_bytes(big);
    // Decimal gigabytes, unlike the GiB/s of the file table: 16 MiB is about 0.0168 GB.
    const double gb = static_cast<double>(big.size()) / 1e9;
    const double b3_rate = rate([&] { sink = blake3_hash(big)[0] == 0; }) * gb;
    const double b3k_rate = rate([&] { sink = blake3_keyed_hash(key, big)[0] == 0; }) * gb;
    // Dividing MB by 1000 brings the 64 KiB row to the GB/s of its target.
    const double b3_small = rate([&] { sink = blake3_hash(record)[0] == 0; }) * mb / 1000.0;
    (void)sink;

    // The widths 18 and 16 match what row prints: 12 + 1 + 5 and 10 + 1 + 5 characters.
    std::printf("| %-34s | %18s | %16s | %-4s |\n", "operation", "measured", "target", "");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(20, '-').c_str(),
                std::string(18, '-').c_str(), std::string(6, '-').c_str());
    row(goals, "hybrid sign (1 KiB message)", sign_rate, "/s", 200);
    row(goals, "hybrid verify (1 KiB message)", verify_rate, "/s", 1000);
    row(goals, "seal_with_key, 64 KiB records", seal_rate, "MB/s", 500);
    row(goals, "open_with_key, 64 KiB records", open_rate, "MB/s", 500);
    row(goals, "BLAKE3 hash, 16 MiB buffer", b3_rate, "GB/s", 1);
    row(goals, "BLAKE3 keyed hash, 16 MiB buffer", b3k_rate, "GB/s", 1);
    row(goals, "BLAKE3 hash, 64 KiB records", b3_small, "GB/s", 1);
    file_hashing(file_mib, goals);
    return goals.exit_code();
}
