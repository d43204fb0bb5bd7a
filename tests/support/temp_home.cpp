/*
 * HOME and the password-database lookup are process-wide, so the constructors here swap them and
 * the destructors put them back, which means nested objects must be destroyed in reverse order of
 * creation.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/data_dir.hpp"

namespace zevo::testing {

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

TempHome::TempHome() : path_(make_temp_dir("zevo-home-")) {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (old_home_)
        setenv("HOME", old_home_->c_str(), 1);
    else
        unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

WithoutHome::WithoutHome(std::optional<std::filesystem::path> account) {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    unsetenv("HOME");
    // The lambda holds its own copy of account, so it stays valid after the constructor returns.
    base::set_passwd_home_lookup([account]() -> std::optional<std::string> {
        if (!account) return std::nullopt;
        return account->string();
    });
}

WithoutHome::~WithoutHome() {
    base::set_passwd_home_lookup({});
    // If HOME was unset beforehand, nothing is left to do: the constructor has already unset it.
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
}

}  // namespace zevo::testing
