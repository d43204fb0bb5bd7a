#pragma once
// The js peers' folder (tests/interop/p2p) for the benchmark programs: next
// to the source (when run from the build folder) or found from the program's
// own place (build/bench/<name>). Include before tests/interop/p2p/js_peer.hpp.
#include <filesystem>
#include <string>

static const std::string BENCH_PEER_DIR = [] {
    namespace fs = std::filesystem;
    fs::path from_source = fs::path(__FILE__).parent_path().parent_path() / "tests/interop/p2p";
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    fs::path from_exe = self.parent_path().parent_path().parent_path() / "tests/interop/p2p";
    if (!ec && !fs::exists(from_source / "package.json") && fs::exists(from_exe / "package.json"))
        return from_exe.string();
    return fs::absolute(from_source).string();
}();
#define ZEVO_P2P_PEER_DIR BENCH_PEER_DIR.c_str()
#define ZEVO_NODE_PROGRAM "node"
