// Dependencies point one way, down the stack of folders under src/: this test
// reads every #include line and fails on one that points up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What each folder may include besides itself. Each line adds to the line
// above it where it says so; `main` is src/main.cpp.
std::map<std::string, std::set<std::string>> allowed_folders() {
    std::map<std::string, std::set<std::string>> a;
    a["base"] = {};
    a["crypto"] = {"base"};
    a["platform"] = {"base"};
    a["p2p"] = {"base", "crypto"};
    a["memory"] = {"base", "crypto", "platform"};
    a["core"] = {"base", "crypto", "platform", "memory"};
    a["models"] = a["core"];
    a["models"].insert("core");
    a["web"] = a["models"];
    a["web"].insert("models");
    // The upper subsystems, ordered among themselves by who calls whom.
    const auto below_upper = [&] {
        auto s = a["web"];
        s.insert("web");
        return s;
    }();
    a["shards"] = below_upper;
    a["swarm"] = below_upper;
    a["swarm"].insert({"p2p", "shards"});
    a["commander"] = a["swarm"];
    a["commander"].insert("swarm");
    a["builder"] = a["commander"];
    a["builder"].insert("commander");
    a["media"] = a["commander"];
    a["media"].insert("commander");
    a["automation"] = a["builder"];
    a["automation"].insert({"builder", "media"});
    std::set<std::string> all_subsystems;
    for (const auto& [folder, _] : a) all_subsystems.insert(folder);
    a["commands"] = all_subsystems;
    a["http"] = all_subsystems;
    a["http"].insert("commands");
    a["app"] = a["http"];
    a["app"].insert("http");
    a["main"] = {"app"};
    // src/worker_main.cpp: the worker program's entry, which runs builder jobs.
    a["worker_main"] = {"builder"};
    return a;
}

// Single includes that point up on purpose, each with its reason.
const std::set<std::pair<std::string, std::string>> kExceptions = {
    // The first-run wizard looks for a model server and for held model parts.
    {"core/onboarding.cpp", "models/ollama.hpp"},
    {"core/onboarding.cpp", "shards/assignment.hpp"},
    // The model choice reads the shard catalog (which models are complete,
    // where their assembled files are) and writes the shared progress record.
    {"models/orchestra.cpp", "shards/assignment.hpp"},
    {"models/orchestra.cpp", "builder/pipeline.hpp"},
    {"models/zevo_engine.cpp", "shards/assembly.hpp"},
};

std::string folder_of(const fs::path& rel) {
    auto it = rel.begin();
    if (it == rel.end()) return {};
    if (std::next(it) == rel.end()) return rel.stem().string();  // src/main.cpp
    return it->string();
}

std::vector<std::string> upward_includes(const fs::path& src) {
    const auto allowed = allowed_folders();
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension().string();
        if (ext != ".hpp" && ext != ".cpp" && ext != ".h" && ext != ".c") continue;
        const fs::path rel = fs::relative(entry.path(), src);
        const std::string folder = folder_of(rel);
        auto own = allowed.find(folder);
        std::ifstream in(entry.path());
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            std::smatch m;
            if (!std::regex_search(line, m, include_line)) continue;
            const std::string target = m[1].str();
            const auto slash = target.find('/');
            if (slash == std::string::npos) continue;  // generated headers and same-folder names
            const std::string to = target.substr(0, slash);
            if (to == folder || !allowed.count(to)) continue;
            if (own != allowed.end() && own->second.count(to)) continue;
            if (kExceptions.count({rel.generic_string(), target})) continue;
            found.push_back(rel.generic_string() + ":" + std::to_string(number) + " includes " + target +
                            (own == allowed.end() ? " (folder " + folder + " has no place in the stack)" : ""));
        }
    }
    return found;
}

TEST(Layering, NoIncludePointsUpTheStack) {
    const auto found = upward_includes(fs::path(ZEVO_SOURCE_DIR) / "src");
    std::string list;
    for (const auto& f : found) list += "  " + f + "\n";
    EXPECT_TRUE(found.empty()) << "includes that point up the stack (take a function installed by app/ instead):\n"
                               << list;
}

}  // namespace
