/*
 * Resolves the home folder from HOME or the passwd database and builds the data folder on it.
 * Everything goes through home_or_passwd(); with no home, home_dir() is empty and zevo_dir() is
 * the relative path ".zevo".
 */
#include "base/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/env.hpp"

namespace zevo::base {

namespace {

std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}
// Access only with lookup_mutex() held. An empty function means the real passwd lookup.
std::function<std::optional<std::string>()>& passwd_lookup() {
    static std::function<std::optional<std::string>()> f;
    return f;
}

std::optional<std::string> passwd_home() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    // pw_dir points into buf, so the text must be copied before buf is freed.
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> home_or_passwd() {
    if (auto home = env::get("HOME"); home && !home->empty()) return *home;
    std::function<std::optional<std::string>()> lookup;
    {
        std::lock_guard lock(lookup_mutex());
        // Copied so that it runs without the lock and may itself call set_passwd_home_lookup().
        lookup = passwd_lookup();
    }
    return lookup ? lookup() : passwd_home();
}

void set_passwd_home_lookup(std::function<std::optional<std::string>()> lookup) {
    std::lock_guard lock(lookup_mutex());
    passwd_lookup() = std::move(lookup);
}

std::string home_dir() { return home_or_passwd().value_or(""); }

std::string home_or_dot() { return home_dir(); }

std::string home_missing_line() {
    return "ZEVO cannot start: HOME is not set and the account has no home folder in the password database; "
           "set HOME to the folder the node may keep its data in.";
}

fs::path zevo_dir() { return fs::path(home_dir()) / ".zevo"; }

}  // namespace zevo::base
