#include "base/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace zevo::log {
namespace {
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Sink>& sink_slot() {
    static std::shared_ptr<Sink> slot;
    return slot;
}
}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    sink_slot() = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
    }
    return "?";
}

void install_stderr_sink(Level max_level) {
    set_sink([max_level](Level level, std::string_view line) {
        if (static_cast<int>(level) > static_cast<int>(max_level)) return;
        std::fprintf(stderr, "%-5s %.*s\n", level_name(level), static_cast<int>(line.size()), line.data());
    });
}

void write(Level level, std::string_view line) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = sink_slot();
    }
    if (sink) (*sink)(level, line);
}

}  // namespace zevo::log
