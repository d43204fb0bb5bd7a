// A new user's path to a real answer, end to end: the engine installed by
// tools/install_engine.sh, a tiny generated model served by a model hub on
// 127.0.0.1, cut into a catalog manifest by tools/zevo_shard.py, fetched and
// assembled by a running node through its routes, then the chat route answers
// through the engine and the synthesis route gets past its engine check.
// Before the model arrives the user chats and stores a note, as the README's
// "Using the node" does: that memory goes into the chat's prompt, which has
// to fit the tiny model's context of 512 tokens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/process.hpp"
#include "base/hex.hpp"
#include "models/zevo_engine.hpp"
#include "support/fake_http_server.hpp"
#include "support/strict.hpp"
#include "support/temp_home.hpp"

namespace zevo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeRequest;

const fs::path kSource = ZEVO_SOURCE_DIR;

base::ProcessOutput run(base::ProcessSpec spec) {
    auto out = base::run_process(spec);
    EXPECT_TRUE(out.ok()) << spec.argv[0] << ": " << out.error();
    return out.ok() ? std::move(out).value() : base::ProcessOutput{};
}

// The engine program cached under .deps for the unpacked llama.cpp source.
std::optional<fs::path> cached_engine() {
    const fs::path src = kSource / ".deps" / "llama" / "src";
    auto rev = base::run_process({{"git", "-C", src.string(), "rev-parse", "HEAD"}});
    if (!rev || !rev->success()) return std::nullopt;
    std::string id = rev->out.substr(0, rev->out.find('\n'));
    const fs::path bin = kSource / ".deps" / "engine" / id / "llama-completion";
    return fs::exists(bin) ? std::optional(bin) : std::nullopt;
}

// A python3 that has numpy (the tiny model generator needs it).
std::optional<std::string> python_with_numpy() {
    for (const char* py : {"/usr/bin/python3", "python3"}) {
        auto r = base::run_process({{py, "-c", "import numpy"}});
        if (r && r->success()) return py;
    }
    return std::nullopt;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The parts of a model hub the shard tool and the download worker use: the
// file list of one repository and its files with byte ranges.
void serve_hub(FakeHttpServer& hub, const std::string& repo, const std::string& name, std::string bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const std::string sha = base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    const json info = {{"siblings", json::array({{{"rfilename", name},
                                                  {"size", bytes.size()},
                                                  {"lfs", {{"size", bytes.size()}, {"sha256", sha}}}}})}};
    hub.on("GET", "/api/models/" + repo, FakeAnswer::json(info.dump()));
    hub.on("GET", "/" + repo + "/resolve/main/" + name, [bytes = std::move(bytes)](const FakeRequest& r) {
        FakeAnswer a;
        a.headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
        unsigned long long start = 0, end = bytes.size() - 1;
        if (auto range = r.header("range"); range && std::sscanf(range->c_str(), "bytes=%llu-%llu", &start, &end) >= 1) {
            end = std::min<unsigned long long>(end, bytes.size() - 1);
            a.status = 206;
            a.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                        std::to_string(bytes.size()));
        }
        a.body = bytes.substr(start, end - start + 1);
        return a;
    });
}

// A node started as the README starts it (trial keys), in its own HOME and
// working folder; stopped with its process group at the end.
class Node {
public:
    Node(const fs::path& home, const fs::path& work) : base_("http://127.0.0.1:" + std::to_string(free_port())) {
        const fs::path keys = work / "keys";
        fs::create_directories(keys / "volumes");
        for (const char* k : {"a", "b"}) {
            std::string random(64, '\0');
            std::ifstream("/dev/urandom", std::ios::binary).read(random.data(), 64);
            testing::write_text(keys / (std::string("key-") + k + ".bin"), random);
        }
        base::ProcessSpec spec{{(fs::path(ZEVO_BINARY_DIR) / "zevo-commander").string()}};
        spec.cwd = work;
        spec.env_set = {{"HOME", home.string()},
                        {"ZEVO_HTTP_PORT", base_.substr(base_.rfind(':') + 1)},
                        {"ZEVO_ALLOW_ENV_KEYS", "1"},
                        {"ZEVO_KEY_A_PATH", (keys / "key-a.bin").string()},
                        {"ZEVO_KEY_B_PATH", (keys / "key-b.bin").string()},
                        {"ZEVO_VOLUME_ROOTS", (keys / "volumes").string()},
                        {"ZEVO_SWARM_LISTEN", "/ip4/127.0.0.1/tcp/0"},
                        {"ZEVO_SWARM_MDNS_INTERFACE", "127.0.0.1"},
                        {"OLLAMA_BASE_URL", "http://127.0.0.1:9"},
                        // One engine thread: many spinning threads crawl on a busy machine.
                        {"ZEVO_ENGINE_THREADS", "1"},
                        {"ZEVO_LOG", "info"}};
        spec.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "ZEVO_MODEL_HUB_URL"};
        log_ = work / "node.log";
        auto pid = base::spawn_detached(spec, log_);
        EXPECT_TRUE(pid.ok()) << pid.error();
        pid_ = pid.ok() ? *pid : 0;
    }
    ~Node() {
        if (pid_ > 0) ::kill(-pid_, SIGKILL);
    }
    std::string log() const { return base::read_file(log_).value_or(""); }

    base::HttpResponse call(const std::string& method, const std::string& path, const std::optional<json>& body = {},
                            const base::Headers& headers = {}) {
        base::HttpRequest r = body ? base::json_post(base_ + path, *body) : base::HttpRequest{};
        r.method = method;
        r.url = base_ + path;
        for (const auto& h : headers) r.headers.push_back(h);
        r.timeout = std::chrono::minutes(3);
        auto got = base::http_request(r);
        return got.ok() ? std::move(got).value() : base::HttpResponse{};
    }
    // Asks until `done` holds for the answer, for at most `limit`.
    bool wait_for(const std::string& path, const std::function<bool(const base::HttpResponse&)>& done,
                  std::chrono::seconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done(call("GET", path))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

private:
    std::string base_;
    fs::path log_;
    int pid_ = 0;
};

TEST(RealAnswer, NodeAnswersThroughTheInstalledEngineAndAnAssembledModel) {
    const auto engine = cached_engine();
    if (!engine) ZEVO_SKIP_MISSING() << "the engine is not built yet: scripts/install-deps.sh builds it once";
    const auto python = python_with_numpy();
    if (!python) ZEVO_SKIP_MISSING() << "python3 with numpy (python3-numpy) makes the tiny model";
    testing::TempHome home;
    const fs::path work = testing::make_temp_dir("zevo-real-answer-");

    // 1. The engine, installed by the README's one command.
    auto installed = run({{"bash", (kSource / "tools" / "install_engine.sh").string(), "-j", "2"}});
    ASSERT_TRUE(installed.success()) << installed.out << installed.err;
    const fs::path engine_dir = home.path() / "zevo-engine";
    EXPECT_TRUE(fs::exists(engine_dir / "llama.cpp" / "build" / "bin" / "llama-completion"));
    ASSERT_TRUE(fs::exists(engine_dir / "infer.sh"));

    // 2. A tiny model on a model hub, cut into a catalog manifest.
    auto made = run({{*python, (kSource / "tests" / "models" / "tools" / "make_tiny_qwen2.py").string(), work.string()}});
    ASSERT_TRUE(made.success()) << made.err;
    auto gguf = base::read_file(work / "tiny-qwen2.gguf");
    ASSERT_TRUE(gguf.ok());
    FakeHttpServer hub;
    serve_hub(hub, "zevo-test/tiny-qwen2", "tiny-qwen2.gguf", *gguf);
    base::ProcessSpec cut{{"python3", (kSource / "tools" / "zevo_shard.py").string(), "hf-manifest",
                           "zevo-test/tiny-qwen2", "brain-tiny", "--out", (work / "manifests").string(), "--shard-mb",
                           "1"}};
    cut.env_set = {{"ZEVO_MODEL_HUB_URL", hub.url()}};
    auto manifest = run(cut);
    ASSERT_TRUE(manifest.success()) << manifest.err;

    // The owner's PIN, as a first start would have made it (the node seals it).
    const std::string pin = "ZEVO-ABCDEFGH";
    fs::create_directories(home.zevo_dir());
    fs::permissions(home.zevo_dir(), fs::perms::owner_all, fs::perm_options::replace);
    testing::write_text(home.zevo_dir() / "god_pin.txt", pin + "\n");
    fs::permissions(home.zevo_dir() / "god_pin.txt", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);

    Node node(home.path(), work);
    ASSERT_TRUE(node.wait_for("/api/swarm/download/status", [](auto& r) { return r.status == 200; },
                              std::chrono::seconds(90)))
        << node.log();

    // 3. "Using the node" before any model: chats (stored with the offline
    // notice as the answer) and a note stored with the admin session.
    for (const char* q : {"What is a hash function?", "And what is a salt?", "Remind me about the dentist."}) {
        auto chat = node.call("POST", "/api/orchestra/ask", json{{"prompt", q}});
        ASSERT_EQ(chat.status, 200) << chat.body;
        EXPECT_EQ(json::parse(chat.body, nullptr, false).value("engine", ""), "offline-waiting-model") << chat.body;
    }
    auto login = node.call("POST", "/api/verify_auth", json{{"key", pin}, {"tier", "god"}});
    const std::string token = json::parse(login.body, nullptr, false).value("token", "");
    ASSERT_FALSE(token.empty()) << login.body << node.log();
    const base::Headers god = {{"Cookie", "zevo_god=" + token}};
    for (const auto& [key, value] : {std::pair{"dentist", "Tuesday 10:00"}, {"name", "Ada, who likes short answers"}}) {
        auto stored = node.call("POST", "/api/memory/store_local",
                                json{{"key", key}, {"value", value}, {"category", "notes"}}, god);
        EXPECT_EQ(stored.body, R"({"status":"success"})");
    }
    EXPECT_EQ(node.call("POST", "/api/logout", std::nullopt, god).body, R"({"ok":true})");

    // 4. The node fetches its share (here: the whole model) and assembles it.
    EXPECT_EQ(node.call("POST", "/api/swarm/download/start?n=50").body, R"({"started":true})");
    json status;
    ASSERT_TRUE(node.wait_for("/api/swarm/download/status",
                              [&](auto& r) {
                                  status = json::parse(r.body, nullptr, false);
                                  return status.value("done", false);
                              },
                              std::chrono::seconds(120)))
        << status.dump() << node.log();
    EXPECT_TRUE(status["error"].is_null()) << status.dump();
    EXPECT_EQ(status["completed"], status["total_shards"]) << status.dump();

    // 5. The chat route answers through the engine with the model's text, the
    // memory cut to what the model's context holds.
    auto asked = node.call("POST", "/api/orchestra/ask", json{{"prompt", "Hello world"}});
    ASSERT_EQ(asked.status, 200) << asked.body << node.log();
    const json reply = json::parse(asked.body, nullptr, false);
    EXPECT_EQ(reply.value("engine", ""), "ombral-llama.cpp") << asked.body;
    EXPECT_EQ(reply.value("model_id", ""), "brain-tiny") << asked.body;
    const std::string answer = reply.value("answer", "");
    EXPECT_FALSE(answer.empty());
    for (const char* not_text : {"No real model is online yet", "[end of text]", "Hello world"})
        EXPECT_EQ(answer.find(not_text), std::string::npos) << answer;
    EXPECT_TRUE(fs::exists(home.zevo_dir() / "models" / "brain-tiny" / "tiny-qwen2.gguf"));
    // The stored turns and notes did not fit the model whole.
    EXPECT_NE(node.log().find("[ENGINE] chat prompt cut to the model's context of 512 tokens: "), std::string::npos)
        << node.log();

    // A second turn, with this exchange in memory too.
    auto again = node.call("POST", "/api/orchestra/ask", json{{"prompt", "The capital of France is"}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body, nullptr, false).value("engine", ""), "ombral-llama.cpp") << again.body;

    // A message that alone does not fit the model is refused, not answered
    // offline, and neither it nor an answer is stored.
    auto turns = [&] {
        return json::parse(node.call("GET", "/api/memory/conversation/history?session_id=kavu-main&limit=100").body,
                           nullptr, false)
            .size();
    };
    const std::size_t stored = turns();
    EXPECT_EQ(stored, 10u);  // three chats before the model, two after
    auto too_long = node.call("POST", "/api/orchestra/ask", json{{"prompt", std::string(600, 'x')}});
    EXPECT_EQ(too_long.status, 413) << too_long.body;
    EXPECT_NE(too_long.body.find("message too long for the model"), std::string::npos) << too_long.body;
    EXPECT_EQ(turns(), stored);

    // An engine that fails leaves its error line in the node's log; the
    // answer stays the offline notice. (Here infer.sh hands llama.cpp an
    // option it does not know.)
    const fs::path infer = engine_dir / "infer.sh";
    const std::string script = base::read_file(infer).value_or("");
    std::string broken = script;
    const std::string option = "-no-cnv";
    ASSERT_NE(broken.find(option), std::string::npos);
    broken.replace(broken.find(option), option.size(), "--no-such-option -no-cnv");
    testing::write_text(infer, broken);
    auto failed = node.call("POST", "/api/orchestra/ask", json{{"prompt", "Hello world, again"}});
    ASSERT_EQ(failed.status, 200) << failed.body;
    EXPECT_EQ(json::parse(failed.body, nullptr, false).value("engine", ""), "offline-waiting-model") << failed.body;
    const std::string log = node.log();
    EXPECT_NE(log.find("[ENGINE] infer.sh failed (exit status 1): error: invalid argument: --no-such-option"),
              std::string::npos)
        << log;
    testing::write_text(infer, script);

    // 6. Synthesis passes the engine check and goes on to its writer (Ollama,
    // absent here), instead of the no-model notice.
    auto synth = node.call("POST", "/api/synthesis", json{{"query", "Hello world"}});
    EXPECT_EQ(synth.status, 200);
    EXPECT_NE(synth.body.rfind(models::NO_MODEL_NOTICE, 0), 0u) << synth.body;
    EXPECT_NE(synth.body.find("(Ollama)"), std::string::npos) << synth.body;
    std::error_code ec;
    fs::remove_all(work, ec);
}

}  // namespace
}  // namespace zevo
