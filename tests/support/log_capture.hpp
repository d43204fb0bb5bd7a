#pragma once
// Collects the diagnostic log lines written while it lives (one at a time per process).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace zevo::testing {

struct LogCapture {
    LogCapture() {
        zevo::log::set_sink([this](zevo::log::Level, std::string_view line) {
            std::lock_guard lock(m);
            lines.emplace_back(line);
        });
    }
    ~LogCapture() { zevo::log::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool contains(const std::string& part) {
        std::lock_guard lock(m);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

}  // namespace zevo::testing
