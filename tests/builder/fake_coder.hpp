#pragma once
// A temporary HOME with a complete "coder" model in the shard catalog and a
// self-hosted engine whose infer.sh answers by what the prompt asks: the
// first rule whose key occurs in the prompt gives the answer (or fails the
// run, or sleeps first). Every prompt, token limit and run time is recorded.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "crypto/blake3.hpp"
#include "shards/assignment.hpp"
#include "shards/catalog.hpp"
#include "shards/part_records.hpp"
#include "support/fake_http_server.hpp"
#include "support/nul_fields.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder::testing {

struct Rule {
    std::string key;                    // a text the prompt must hold
    std::optional<std::string> answer;  // nothing: the run fails
    double sleep_seconds = 0;
    std::string wait_for;               // a file that must exist before answering
};

// Prompt keys of the builder's calls.
inline std::string plan_key() { return "Return ONLY the JSON plan."; }
inline std::string file_key(const std::string& path) { return "  path: " + path + "\n"; }
inline std::string heal_key(const std::string& ref) { return "references '" + ref + "' but that file is MISSING"; }
inline std::string select_key() { return "Return ONLY the JSON."; }
inline std::string edit_key(const std::string& path) { return "FILE: " + path + "\nUSER REQUEST"; }

class FakeCoder {
public:
    FakeCoder() {
        namespace fs = std::filesystem;
        const std::string id = "coder-x";
        fs::create_directories(work_ / "manifests");
        fs::current_path(work_);
        nlohmann::json m{{"model_id", id}, {"hf_repo", "org/" + id}, {"total_parts", 1}, {"total_bytes", 3}};
        m["parts"] = nlohmann::json::array(
            {{{"shard_id", id + "#0"}, {"file", "m.gguf"}, {"url", "u"}, {"start", 0}, {"end", 2}, {"bytes", 3}}});
        std::ofstream(work_ / "manifests" / (id + ".json")) << m.dump();
        fs::create_directories(shards::shards_dir() / id);
        std::ofstream(shards::shards_dir() / id / shards::safe_name(id + "#0")) << "abc";
        const auto digest = crypto::blake3_hash(std::string_view("abc"));
        shards::set_part_record(shards::ShardPaths{shards::shards_dir().parent_path(), {}}, id,
                                shards::safe_name(id + "#0"),
                                {shards::digest_hex(digest.data(), digest.size()), 3, "url"});
        fs::create_directories(dir_ / "llama.cpp" / "build" / "bin");
        std::ofstream(dir_ / "llama.cpp" / "build" / "bin" / "llama-completion") << "";
        rules({});
        ollama_.on("GET", "/api/tags", [this](const zevo::testing::FakeRequest&) {
            nlohmann::json tags{{"models", nlohmann::json::array()}};
            std::lock_guard lock(mutex_);
            for (const auto& name : installed_) tags["models"].push_back({{"name", name}});
            return zevo::testing::FakeAnswer::json(tags.dump());
        });
    }
    ~FakeCoder() { std::filesystem::current_path(old_cwd_); }
    FakeCoder(const FakeCoder&) = delete;
    FakeCoder& operator=(const FakeCoder&) = delete;

    // Replaces the rules; a prompt no rule matches fails the run.
    void rules(const std::vector<Rule>& table) {
        std::string script =
            "d=\"$(dirname \"$0\")\"\n"
            "start=$(date +%s%N)\n"
            "printf '%s\\0' \"$1\" >> \"$d/prompts.bin\"\n"
            "printf '%s\\n' \"$2\" >> \"$d/tokens.log\"\n"
            "finish() { echo \"$start $(date +%s%N)\" >> \"$d/times.log\"; }\n";
        int i = 0;
        for (const auto& r : table) {
            const auto file = dir_ / ("answer" + std::to_string(i++));
            if (r.answer) std::ofstream(file, std::ios::binary) << *r.answer;
            script += "case \"$1\" in *" + quoted(r.key) + "*) ";
            if (r.sleep_seconds > 0) script += "sleep " + std::to_string(r.sleep_seconds) + "; ";
            if (!r.wait_for.empty()) script += "while [ ! -e " + quoted(r.wait_for) + " ]; do sleep 0.01; done; ";
            script += "finish; ";
            script += r.answer ? "cat '" + file.string() + "'; exit 0;;\n" : std::string("exit 1;;\n");
            script += "esac\n";
        }
        script += "finish; exit 1\n";
        std::ofstream(dir_ / "infer.sh") << script;
    }

    // The models the fake Ollama server lists as installed.
    void installed(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        installed_ = std::move(names);
    }
    const zevo::testing::FakeHttpServer& ollama() const { return ollama_; }

    // Lets the runs waiting for `name` answer.
    void release(const std::string& name) const { std::ofstream(dir_ / name) << ""; }
    std::string gate(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> prompts() const { return zevo::testing::read_nul_fields(dir_ / "prompts.bin"); }
    std::string tokens() const { return base::read_file(dir_ / "tokens.log").value_or(""); }
    // (start, end) of each finished run, in nanoseconds.
    std::vector<std::pair<long long, long long>> times() const {
        std::vector<std::pair<long long, long long>> out;
        std::ifstream in(dir_ / "times.log");
        long long a = 0, b = 0;
        while (in >> a >> b) out.emplace_back(a, b);
        return out;
    }
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path projects() const { return home_.path() / "Desktop" / "zevo_projects"; }

private:
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    zevo::testing::TempHome home_;
    std::filesystem::path old_cwd_ = std::filesystem::current_path();
    std::filesystem::path work_ = home_.path() / "work";
    std::filesystem::path dir_ = home_.path() / "zevo-engine";
    std::mutex mutex_;
    std::vector<std::string> installed_{"qwen2.5-coder:7b"};
    zevo::testing::FakeHttpServer ollama_;
    zevo::testing::ScopedEnv ollama_url_{"OLLAMA_BASE_URL", ollama_.url()};
};

}  // namespace zevo::builder::testing
