#pragma once
// Fake programs for one test: executable scripts written into a temporary
// bin folder that is put first on PATH while the object lives (PATH is
// restored and the folder removed afterwards).
#include <filesystem>
#include <optional>
#include <string>

namespace zevo::testing {

class FakePrograms {
public:
    FakePrograms();
    ~FakePrograms();
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // Writes `name` with the given script body; a body without "#!" gets
    // "#!/bin/sh" in front. Returns the program's full path.
    std::filesystem::path add(const std::string& name, const std::string& script);
    // A program that prints `out`, `err` and exits with `code`.
    std::filesystem::path add_simple(const std::string& name, const std::string& out, int code = 0,
                                     const std::string& err = "");
    // A program that appends its arguments (one a line) to a log file beside
    // it, then prints `out`; calls(name) reads that log back.
    std::filesystem::path add_recording(const std::string& name, const std::string& out = "", int code = 0);
    std::string calls(const std::string& name) const;
    // Removes a program again.
    void remove(const std::string& name);

    // Sets PATH to the bin folder alone (plus /usr/bin:/bin when keep_system),
    // so that real programs of the same name are not found.
    void isolate(bool keep_system = true);

    const std::filesystem::path& bin() const { return bin_; }

private:
    std::filesystem::path root_;
    std::filesystem::path bin_;
    std::optional<std::string> old_path_;
};

// Quotes text for a /bin/sh script (single quotes).
std::string sh_quote(const std::string& text);

}  // namespace zevo::testing
