#pragma once
// Small helpers shared by the commander tests.
#include <chrono>
#include <cstddef>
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

}  // namespace zevo::commander::testing
