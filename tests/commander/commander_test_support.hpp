#pragma once
// Small helpers shared by the commander tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/fake_programs.hpp"

namespace zevo::commander::testing {

// The piece n times over (multi-byte pieces make character-versus-byte cases).
inline std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// The recorded calls of a fake program started without waiting for it, once
// a whole call has arrived (what there is after about five seconds).
inline std::string wait_for_calls(const zevo::testing::FakePrograms& programs, const std::string& name) {
    for (int i = 0; i < 500; ++i) {
        auto calls = programs.calls(name);
        if (calls.size() >= 3 && calls.compare(calls.size() - 3, 3, "--\n") == 0) return calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return programs.calls(name);
}

// 2026-12-17 12:00:00 UTC, the clock of the prompt tests.
inline constexpr std::int64_t kFixedNow = 1797508800;

// A file of tests/fixtures/commander.
inline std::string golden(const std::string& name) {
    std::ifstream in(std::string(ZEVO_SOURCE_DIR) + "/tests/fixtures/commander/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace zevo::commander::testing
