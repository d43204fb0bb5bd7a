#pragma once
// Home and data-folder resolution: every file this system keeps under the
// account's home goes through home_dir(), so all of them land in one place
// whatever the environment. Paths are computed on every call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zevo::base {

namespace fs = std::filesystem;

// HOME when set and not empty, else the home folder of the account's passwd
// entry (getpwuid); nothing when neither names one.
std::optional<std::string> home_or_passwd();
// Replaces the passwd lookup of home_or_passwd (tests; empty restores it).
void set_passwd_home_lookup(std::function<std::optional<std::string>()> lookup);
// home_or_passwd() as a text: empty only when there is no home at all, which
// the node refuses to start with (home_missing_line()).
std::string home_dir();
// The same as home_dir() (older name, still used by some callers).
std::string home_or_dot();
// The one line the node prints when it refuses to start without a home.
std::string home_missing_line();

// The data folder: home_dir() joined with ".zevo".
fs::path zevo_dir();

}  // namespace zevo::base
