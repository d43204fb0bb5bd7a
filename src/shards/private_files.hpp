#pragma once
// Small file helpers of the shard subsystem: an owning descriptor, and a
// private temporary file written in full and flushed before the caller
// moves it into place (rename, or link when nothing may be replaced).
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace zevo::shards {

namespace fs = std::filesystem;

struct UniqueFd {
    int fd = -1;
    explicit UniqueFd(int f) : fd(f) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
};

// A new 0600 file ".{stem}-{random hex}" in `dir` (never following a link)
// holding `data`, flushed and closed. Its path, or the system's message; on
// failure nothing is left behind.
Result<fs::path> write_private_temp(const fs::path& dir, std::string_view stem, std::string_view data);

}  // namespace zevo::shards
