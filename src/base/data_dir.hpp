#pragma once
// Home and data-folder resolution. The modules of this system fall back
// differently when HOME is unset; each fallback has its own function so the
// difference stays visible at the call site. Paths are computed on every call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zevo::base {

namespace fs = std::filesystem;

// HOME when set (an empty value is returned unchanged), else "/tmp".
std::string dirs_home();
// HOME when set, else ".".
std::string home_or_dot();
// HOME when set, else USERPROFILE when set, else "".
std::string home_or_userprofile();
// HOME when set and not empty, else the home folder of the user's passwd
// entry; nothing when neither names one.
std::optional<std::string> home_or_passwd();
// Replaces the passwd lookup of home_or_passwd (tests; empty restores it).
void set_passwd_home_lookup(std::function<std::optional<std::string>()> lookup);

// The data folder: HOME joined with ".zevo", or "./.zevo" when HOME is unset.
fs::path zevo_dir();
// The data folder under dirs_home(): "/tmp/.zevo" when HOME is unset.
fs::path zevo_dir_in_dirs_home();
// The data folder under home_or_userprofile().
fs::path zevo_dir_in_home_or_userprofile();

}  // namespace zevo::base
