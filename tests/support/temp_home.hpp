#pragma once
// A temporary HOME for one test: created fresh, set in the environment,
// and removed (with HOME restored) when the object goes away.
#include <filesystem>
#include <optional>
#include <string>

namespace zevo::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path zevo_dir() const { return path_ / ".zevo"; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_home_;
};

// HOME unset for its lifetime, and the account's home in the password
// database replaced by `account` (none: the account has no home either);
// both restored afterwards. Nothing then reaches the real account's home.
class WithoutHome {
public:
    explicit WithoutHome(std::optional<std::filesystem::path> account = std::nullopt);
    ~WithoutHome();
    WithoutHome(const WithoutHome&) = delete;
    WithoutHome& operator=(const WithoutHome&) = delete;

private:
    std::optional<std::string> old_home_;
};

// Writes a small file, creating its parent folders (test fixtures).
void write_text(const std::filesystem::path& path, const std::string& text);

// A fresh empty folder under the system's temporary folder.
std::filesystem::path make_temp_dir(const std::string& prefix = "zevo-test-");

}  // namespace zevo::testing
