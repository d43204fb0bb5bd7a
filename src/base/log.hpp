#pragma once
// Levelled logging facade. Modules tag their lines ("[MEMORY]", "[SWARM]" ...).
// Silent until a sink is installed.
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

void write(Level level, std::string_view line);
inline void error(std::string_view line) { write(Level::Error, line); }
inline void warn(std::string_view line) { write(Level::Warn, line); }
inline void info(std::string_view line) { write(Level::Info, line); }
inline void debug(std::string_view line) { write(Level::Debug, line); }

}  // namespace zevo::log
