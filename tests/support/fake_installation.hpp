#pragma once
// A node checkout made for one test (the node's own files at a folder of the
// test's choosing), set as the installation the running program belongs to
// for its lifetime; the working folder is restored too. With `installed`
// false the folder is made but the program belongs to no installation (the
// node then knows its own tree only as the working folder it runs from).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/installation.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {

class FakeInstallation {
public:
    explicit FakeInstallation(std::filesystem::path root, bool installed = true) : root_(std::move(root)) {
        write_text(root_ / "tools" / "zevo_shard.py", "# the installation's shard tool\n");
        write_text(root_ / "tools" / "install_engine.sh", "#!/bin/sh\n");
        write_text(root_ / "manifests" / "_registry.json", "{}");
        write_text(root_ / "scripts" / "run.sh", "#!/bin/sh\nbash scripts/build.sh\n");
        write_text(root_ / "scripts" / "build.sh", "#!/bin/sh\n");
        write_text(root_ / "client" / "index.html", "<p>installed ui</p>");
        write_text(root_ / "client" / "onboarding.html", "<p>installed setup</p>");
        if (installed)
            base::set_installation_lookup([root = root_] { return std::optional<std::filesystem::path>(root); });
        else
            base::set_installation_lookup([] { return std::optional<std::filesystem::path>(); });
    }
    ~FakeInstallation() {
        base::set_installation_lookup({});
        std::error_code ec;
        std::filesystem::current_path(old_cwd_, ec);
    }
    FakeInstallation(const FakeInstallation&) = delete;
    FakeInstallation& operator=(const FakeInstallation&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Starts "the node" from a folder (restored when this object goes).
    void run_from(const std::filesystem::path& folder) const { std::filesystem::current_path(folder); }

    // Every entry below the root with its content ("<dir>" for a folder):
    // compared before and after to see that nothing changed.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
            std::string content = "<dir>";
            if (!e.is_directory()) {
                std::ifstream in(e.path(), std::ios::binary);
                content.assign(std::istreambuf_iterator<char>(in), {});
            }
            out[e.path().lexically_relative(root_).string()] = content;
        }
        return out;
    }

private:
    std::filesystem::path root_;
    std::filesystem::path old_cwd_ = std::filesystem::current_path();
};

}  // namespace zevo::testing
