#pragma once
// Levelled logging facade. Modules tag their lines ("[MEMORY]", "[SWARM]" ...).
// Silent until a sink is installed.
//
// Lines quote outside text (agent names, queries, peer messages), so every
// line is made safe here before a sink sees it: control characters are
// escaped (a line stays one line, terminal escapes stay inert) and a line is
// cut at kMaxLineBytes with a marker.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zevo::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

using Sink = std::function<void(Level, std::string_view line)>;

// Installs (or, with an empty function, removes) the process-wide sink.
void set_sink(Sink sink);
// A sink that writes to standard error, for users who ask for one (ZEVO_LOG=debug|info|warn|error).
void install_stderr_sink(Level max_level);
const char* level_name(Level level);

inline constexpr std::size_t kMaxLineBytes = 4096;

// The line as a sink receives it: CR, LF and tab as \r, \n and \t, other
// C0 and C1 controls, DEL and the Unicode line and paragraph separators as
// \xNN or \uNNNN; bytes that are not UTF-8 as \xNN. At most kMaxLineBytes
// of that, then " …[N bytes cut]" naming the bytes of `line` left out.
std::string safe_line(std::string_view line);

void write(Level level, std::string_view line);
inline void error(std::string_view line) { write(Level::Error, line); }
inline void warn(std::string_view line) { write(Level::Warn, line); }
inline void info(std::string_view line) { write(Level::Info, line); }
inline void debug(std::string_view line) { write(Level::Debug, line); }

}  // namespace zevo::log
