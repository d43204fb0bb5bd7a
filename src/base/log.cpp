/*
 * Turns each log line into one bounded, escaped line and hands it to a replaceable process-wide
 * sink. A line passes from write through safe_line, which walks it character by character and
 * stops at the size limit, and then to the sink. The sink slot is the only shared state, and its
 * mutex is held just long enough to swap or copy the pointer.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace zevo::log {
namespace {

// The code point of the well-formed n-byte sequence at s[i].
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
    // Indexed by sequence length, these masks strip the length marker from the lead byte. For C3
    // A9, n is 2: 0xC3 & 0x1F gives 3, then (3 << 6) | 0x29 gives 0xE9.
    static constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<std::uint8_t>(s[i]) & kLeadBits[n];
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return cp;
}

// What stands in the line for the character at s[i] of length n.
void append_escaped(std::string& out, std::string_view s, std::size_t i, std::size_t n, char32_t cp) {
    // Length 0 marks a byte that starts no valid sequence; cp means nothing here, so this test
    // must come first.
    if (n == 0) {
        out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(s[i]));
    } else if (cp == '\n') {
        out += "\\n";
    } else if (cp == '\r') {
        out += "\\r";
    } else if (cp == '\t') {
        out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
        out.append(s.substr(i, n));
    }
}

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
    // Shared ownership keeps a replaced sink alive until a write already using it returns.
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

std::string safe_line(std::string_view line) {
    std::string out;
    out.reserve(std::min(line.size(), kMaxLineBytes) + 32);
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t n = base::utf8_sequence_length(line, i);
        const std::size_t before = out.size();
        append_escaped(out, line, i, n, n == 0 ? 0 : code_point(line, i, n));
        // The limit applies to the escaped text, so the whole last escape is taken back.
        if (out.size() > kMaxLineBytes) {  // a character is never split
            out.resize(before);
            break;
        }
        i += n == 0 ? 1 : n;
    }
    // Here i counts input bytes consumed, so the marker reports original bytes, not escaped ones.
    if (i < line.size()) out += fmt::format(" …[{} bytes cut]", line.size() - i);
    return out;
}

void write(Level level, std::string_view line) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = sink_slot();
    }
    // Called with the mutex released, so a sink may itself log or replace the sink without
    // deadlock.
    if (sink) (*sink)(level, safe_line(line));
}

}  // namespace zevo::log
