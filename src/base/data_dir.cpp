#include "base/data_dir.hpp"

#include "base/env.hpp"

namespace zevo::base {

std::string dirs_home() { return env::get("HOME").value_or("/tmp"); }

std::string home_or_dot() { return env::get("HOME").value_or("."); }

std::string home_or_userprofile() {
    if (auto home = env::get("HOME")) return *home;
    if (auto profile = env::get("USERPROFILE")) return *profile;
    return "";
}

fs::path zevo_dir() { return fs::path(home_or_dot()) / ".zevo"; }

fs::path zevo_dir_in_dirs_home() { return fs::path(dirs_home()) / ".zevo"; }

fs::path zevo_dir_in_home_or_userprofile() { return fs::path(home_or_userprofile()) / ".zevo"; }

}  // namespace zevo::base
