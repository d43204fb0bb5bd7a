/*
 * Finds the folder that holds the node's files and recognises it by known files inside.
 * installation_dir asks the lookup set through set_installation_lookup, or, when none is set,
 * searches upwards from the program and then tries the source folder fixed at build time. A mutex
 * guards the lookup.
 */
#include "base/installation.hpp"

#include <mutex>

#include "zevo_source_dir.hpp"

namespace zevo::base {

namespace {

std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::optional<fs::path>()>& lookup_override() {
    static std::function<std::optional<fs::path>()> f;
    return f;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

std::optional<fs::path> found_installation() {
    // From /opt/x/bin this tries that folder, /opt/x, /opt and /. The parent of the root is the
    // root itself, so without the break the loop would not end.
    for (fs::path dir = program_dir(); !dir.empty(); dir = dir.parent_path()) {
        if (holds_node_files(dir)) return dir;
        if (dir == dir.root_path()) break;
    }
    const fs::path source(ZEVO_BUILT_FROM_SOURCE_DIR);
    if (source.is_absolute() && holds_node_files(source)) return canonical_of(source);
    return std::nullopt;
}

}  // namespace

bool holds_node_files(const fs::path& folder) {
    if (folder.empty()) return false;
    return is_file(folder / "tools" / "zevo_shard.py") ||
           (is_file(folder / "client" / "index.html") && is_file(folder / "scripts" / "run.sh"));
}

fs::path program_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

std::optional<fs::path> installation_dir() {
    std::function<std::optional<fs::path>()> lookup;
    {
        // Copied under the lock but called outside it, so a lookup may call these functions itself
        // without a deadlock.
        std::lock_guard lock(lookup_mutex());
        lookup = lookup_override();
    }
    // A lookup that is set has the last word: its nullopt does not fall back to the search.
    if (lookup) {
        auto dir = lookup();
        if (!dir) return std::nullopt;
        return canonical_of(*dir);
    }
    return found_installation();
}

void set_installation_lookup(std::function<std::optional<fs::path>()> lookup) {
    std::lock_guard lock(lookup_mutex());
    lookup_override() = std::move(lookup);
}

std::optional<fs::path> working_node_tree() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec || !holds_node_files(cwd)) return std::nullopt;
    return canonical_of(cwd);
}

}  // namespace zevo::base
