// Throughput of the cryptographic base: hybrid signing and verification,
// sealing and opening 64 KiB records, BLAKE3 hashing. Prints a table.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/hybrid.hpp"
#include "crypto/sodium_init.hpp"

using namespace zevo::crypto;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `op` until at least `seconds` have passed; returns operations per second.
double rate(const std::function<void()>& op, double seconds = 1.5) {
    op();  // warm-up
    std::size_t n = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        op();
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(n) / elapsed;
}

void row(const char* what, double value, const char* unit, double target) {
    std::printf("| %-34s | %12.1f %-5s | %10.0f %-5s | %-4s |\n", what, value, unit, target, unit,
                value >= target ? "ok" : "LOW");
}

}  // namespace

int main() {
    const auto id = SignerIdentity::generate();
    const std::string message(1024, 'm');
    const auto sig = id.sign(bytes_of(message));
    volatile bool sink = false;

    const double sign_rate = rate([&] { sink = id.sign(bytes_of(message)).ml_dsa.empty(); });
    const double verify_rate = rate([&] { sink = hsign::verify(id.public_key(), bytes_of(message), sig).ok(); });

    std::array<std::uint8_t, 32> key{};
    random_bytes(key);
    Bytes record(64 * 1024);
    random_bytes(record);
    const auto aad = bytes_of("bench-label");
    const auto sealed = seal_with_key(key, record, aad).value();
    const double mb = static_cast<double>(record.size()) / 1e6;
    const double seal_rate = rate([&] { sink = seal_with_key(key, record, aad).ok(); }) * mb;
    const double open_rate = rate([&] { sink = open_with_key(key, sealed, aad).ok(); }) * mb;

    Bytes big(16 * 1024 * 1024);
    random_bytes(big);
    const double gb = static_cast<double>(big.size()) / 1e9;
    const double b3_rate = rate([&] { sink = blake3_hash(big)[0] == 0; }) * gb;
    const double b3k_rate = rate([&] { sink = blake3_keyed_hash(key, big)[0] == 0; }) * gb;
    const double b3_small = rate([&] { sink = blake3_hash(record)[0] == 0; }) * mb / 1000.0;
    (void)sink;

    std::printf("| %-34s | %18s | %16s | %-4s |\n", "operation", "measured", "target", "");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(20, '-').c_str(),
                std::string(18, '-').c_str(), std::string(6, '-').c_str());
    row("hybrid sign (1 KiB message)", sign_rate, "/s", 200);
    row("hybrid verify (1 KiB message)", verify_rate, "/s", 1000);
    row("seal_with_key, 64 KiB records", seal_rate, "MB/s", 500);
    row("open_with_key, 64 KiB records", open_rate, "MB/s", 500);
    row("BLAKE3 hash, 16 MiB buffer", b3_rate, "GB/s", 1);
    row("BLAKE3 keyed hash, 16 MiB buffer", b3k_rate, "GB/s", 1);
    row("BLAKE3 hash, 64 KiB records", b3_small, "GB/s", 1);
    return 0;
}
