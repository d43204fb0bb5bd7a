#pragma once
// The NUL-terminated fields of a file written by a recording fake program
// (`printf '%s\0' "$arg"`); empty when the file is missing.
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace zevo::testing {

inline std::vector<std::string> read_nul_fields(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : base::read_file(file).value_or("")) {
        if (c == '\0') {
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

}  // namespace zevo::testing
