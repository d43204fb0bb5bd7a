#pragma once
// File actions of the automation workspace ({home}/.zevo/workspace) and the
// execution log ({home}/.zevo/memory/auto_source_map.log).
//
// Names are relative to the workspace: leading "/" and "\" are dropped and a
// ".." component is refused. The walk from the workspace opens every folder
// without following links, so no link (inside or dangling) leads a write or a
// read out of the workspace. Writes are atomic; reads stop at 16 MiB. The log
// escapes control characters (a line feed cannot forge an entry), cuts an
// entry at 64 KiB with a marker naming the bytes left out, writes each entry
// at once and rotates the file to ".1" before an entry would take it past
// 2 MiB: the log and its one rotated file hold at most 4 MiB together.
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace zevo::automation {

inline constexpr std::size_t kWorkspaceReadLimit = 16u << 20;
inline constexpr std::size_t kExecutionLogLimit = 2u << 20;        // one file
inline constexpr std::size_t kExecutionLogEntryLimit = 64u << 10;  // one entry
inline constexpr std::size_t kExecutionLogTotal = 2 * kExecutionLogLimit;

// "[KAVU FILE WRITE SUCCESS] Executed file creation at target node: '{}'"
Result<std::string> j_write_local_file(const std::string& target, const std::string& content);
// The file's text.
Result<std::string> j_read_local_file(const std::string& file_name);
// "[KAVU OTONOM LOG] [{ACTION}] Path: {path}" and a blank line; never fails.
void append_kavu_execution_log(const std::string& action, const std::string& path);

}  // namespace zevo::automation
