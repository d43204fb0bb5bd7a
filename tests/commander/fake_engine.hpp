#pragma once
// A temporary HOME with a complete general model in the shard catalog and a
// self-hosted engine whose infer.sh answers by role: a prompt holding one of
// the keys of `answers` prints that answer (the first key that matches), and
// an answer of nullopt makes the run fail. Every prompt is recorded.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/blake3.hpp"
#include "shards/assignment.hpp"
#include "shards/catalog.hpp"
#include "shards/part_records.hpp"
#include "support/nul_fields.hpp"
#include "support/temp_home.hpp"

namespace zevo::commander::testing {

class FakeEngine {
public:
    FakeEngine() {
        namespace fs = std::filesystem;
        fs::create_directories(work_ / "manifests");
        fs::current_path(work_);
        nlohmann::json m{{"model_id", "brain-x"}, {"hf_repo", "org/brain-x"}, {"total_parts", 1}, {"total_bytes", 3}};
        m["parts"] = nlohmann::json::array({{{"shard_id", "brain-x#0"}, {"file", "m.gguf"}, {"url", "u"},
                                             {"start", 0}, {"end", 2}, {"bytes", 3}}});
        std::ofstream(work_ / "manifests" / "brain-x.json") << m.dump();
        fs::create_directories(shards::shards_dir() / "brain-x");
        std::ofstream(shards::shards_dir() / "brain-x" / shards::safe_name("brain-x#0")) << "abc";
        // Held as the download worker leaves a part: with its digest recorded.
        const auto digest = crypto::blake3_hash(std::string_view("abc"));
        shards::set_part_record(shards::ShardPaths{shards::shards_dir().parent_path(), {}}, "brain-x",
                                shards::safe_name("brain-x#0"),
                                {shards::digest_hex(digest.data(), digest.size()), 3, "url"});
        fs::create_directories(dir_ / "llama.cpp" / "build" / "bin");
        std::ofstream(dir_ / "llama.cpp" / "build" / "bin" / "llama-completion") << "";
    }
    ~FakeEngine() { std::filesystem::current_path(old_cwd_); }
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    void answers(const std::vector<std::pair<std::string, std::optional<std::string>>>& table) {
        std::string script = "d=\"$(dirname \"$0\")\"\nprintf '%s\\0' \"$1\" >> \"$d/prompts.bin\"\n";
        int i = 0;
        for (const auto& [key, answer] : table) {
            const auto file = dir_ / ("answer" + std::to_string(i++));
            if (answer) std::ofstream(file) << *answer;
            script += "case \"$1\" in *'" + key + "'*) ";
            script += answer ? "cat '" + file.string() + "'; exit 0;;\n" : std::string("exit 1;;\n");
            script += "esac\n";
        }
        script += "exit 1\n";
        std::ofstream(dir_ / "infer.sh") << script;
    }
    std::vector<std::string> prompts() const { return zevo::testing::read_nul_fields(dir_ / "prompts.bin"); }
    const std::filesystem::path& home() const { return home_.path(); }

private:
    zevo::testing::TempHome home_;
    std::filesystem::path old_cwd_ = std::filesystem::current_path();
    std::filesystem::path work_ = home_.path() / "work";
    std::filesystem::path dir_ = home_.path() / "zevo-engine";
};

}  // namespace zevo::commander::testing
