// A new user's first start over real HTTP: the node starts locked, opens when
// the key sticks appear, sends the browser to the setup page, and the setup
// routes take the user through workspace, setup run and completion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/startup.hpp"
#include "base/files.hpp"
#include "automation/usb_lock_watch.hpp"
#include "core/onboarding.hpp"
#include "http/http_test_support.hpp"
#include "http/static_files.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "shards/assignment.hpp"
#include "shards/catalog.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::app {
namespace {

using nlohmann::json;
using http::testing::body_of;
using http::testing::status_line;
namespace fs = std::filesystem;

class FirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        http::testing::reset_gate_state();
        core::reset_setup_state_for_tests();
        roots_ = testing::make_temp_dir("zevo-volumes-");
        platform::set_volume_roots(std::vector<fs::path>{roots_});
        unsetenv("ZEVO_ALLOW_ENV_KEYS");
        ollama_.stop();  // the local engine is down
        setenv("OLLAMA_BASE_URL", ollama_.url().c_str(), 1);
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
        old_cwd_ = fs::current_path();
        fs::current_path(home_.path());  // the shard registry is looked for beside the working folder
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        stop_.store(true);
        if (watch_.joinable()) watch_.join();
        unsetenv("OLLAMA_BASE_URL");
        platform::set_volume_roots(std::nullopt);
        http::testing::reset_gate_state();
        core::reset_setup_state_for_tests();
        std::error_code ec;
        fs::remove_all(roots_, ec);
    }
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& headers = "") {
        return http::testing::exchange(server_.port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                           headers + "Content-Length: " + std::to_string(body.size()) +
                                                           "\r\n\r\n" + body);
    }
    void start_watch(std::chrono::milliseconds interval) {
        automation::UsbLockWatchOptions options;  // the real key check
        options.interval = interval;
        options.migrate = []() -> Result<std::uint64_t> { return std::uint64_t{0}; };
        options.keep_running = [this] { return !stop_.load(); };
        watch_ = std::thread([options] { automation::UsbLockWatch(options).run(); });
    }
    template <class Pred>
    bool within(std::chrono::milliseconds limit, Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pred();
    }

    testing::TempHome home_;
    fs::path roots_;
    fs::path old_cwd_;
    testing::FakeHttpServer ollama_;
    http::testing::TestServer server_;
    std::atomic<bool> stop_{false};
    std::thread watch_;
};

TEST_F(FirstRun, FromLockedStartToTheApp) {
    // Locked from the first request: the key check runs before requests are served.
    ASSERT_TRUE(apply_first_key_check());
    EXPECT_EQ(status_line(call("GET", "/api/onboarding/status")), "HTTP/1.1 503 Service Unavailable");
    start_watch(std::chrono::milliseconds(200));
    fs::create_directories(roots_ / "STICK");
    std::ofstream(roots_ / "STICK/master_key_a.bin", std::ios::binary) << std::string(64, 'a');
    std::ofstream(roots_ / "STICK/master_key_b.bin", std::ios::binary) << std::string(64, 'b');
    ASSERT_TRUE(within(std::chrono::seconds(10),
                       [&] { return status_line(call("GET", "/api/onboarding/status")) == "HTTP/1.1 200 OK"; }));

    const std::string entry = call("GET", "/app/");
    EXPECT_EQ(status_line(entry), "HTTP/1.1 302 Found");
    EXPECT_TRUE(http::testing::has_header(entry, "Location: /app/onboarding.html"));
    EXPECT_EQ(body_of(call("GET", "/api/onboarding/status")), R"({"first_run":true,"setup":null})");

    // Workspace first.
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/onboarding/workspace")))["path"],
              (home_.path() / "Documents/ZEVO").string());
    const std::string chosen = call("POST", "/api/onboarding/workspace", R"({"path":"~/Projects"})");
    EXPECT_EQ(body_of(chosen), json({{"ok", true}, {"path", (home_.path() / "Projects").string()}}).dump());
    EXPECT_TRUE(fs::is_directory(home_.path() / "Projects"));

    // The setup run, polled to its end.
    EXPECT_EQ(body_of(call("POST", "/api/onboarding/start")), R"({"ok":true})");
    json setup;
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        setup = json::parse(body_of(call("GET", "/api/onboarding/status")))["setup"];
        return setup.is_object() && setup["done"] == true;
    })) << setup.dump();
    EXPECT_EQ(setup["steps"].size(), 5u);
    EXPECT_EQ(setup["percent"], 100);
    EXPECT_EQ(setup["steps"][1]["status"], "error");  // Ollama is down
    // The run wrote the first-run marker, which is no consent to share.
    EXPECT_FALSE(core::first_run());
    EXPECT_FALSE(core::sharing_consent_given());

    // Completion: consent first, then every mandatory model needs a held part.
    const std::string consent =
        R"({"ok":false,"error":"RAM/compute sharing consent is required to join the collective.","need":"ram_consent"})";
    for (const char* body : {"", "{}", R"({"ram_consent":false})", "not json"}) {
        const std::string a = call("POST", "/api/onboarding/complete", body);
        EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden") << body;
        EXPECT_EQ(body_of(a), consent) << body;
    }
    EXPECT_FALSE(core::sharing_consent_given());
    const std::string yes = R"({"ram_consent":true})";
    // The marker cannot be written: the wizard still completes, the failure goes to the log.
    {
        zevo::testing::LogCapture log;
        fs::remove(core::onboarding_marker_path());  // the setup run wrote one
        std::string no_home;
        {
            zevo::testing::WithoutHome none;  // neither HOME nor an account home
            no_home = call("POST", "/api/onboarding/complete", yes);
        }
        EXPECT_EQ(status_line(no_home), "HTTP/1.1 200 OK");
        EXPECT_EQ(body_of(no_home), R"({"ok":true})");
        EXPECT_TRUE(log.contains("[ONBOARDING] ilk kurulum işareti yazılamadı: HOME ayarlı değil"));
        EXPECT_FALSE(fs::exists(core::onboarding_marker_path()));
    }
    stop_.store(true);
    watch_.join();  // the lock stays open from here on
    {
        zevo::testing::LogCapture log;
        fs::remove_all(home_.zevo_dir());
        std::ofstream(home_.zevo_dir()) << "a file, not a folder";
        const std::string blocked = call("POST", "/api/onboarding/complete", yes);
        EXPECT_EQ(status_line(blocked), "HTTP/1.1 200 OK");
        EXPECT_EQ(body_of(blocked), R"({"ok":true})");
        EXPECT_TRUE(log.contains("[ONBOARDING] ilk kurulum işareti yazılamadı: "));
        fs::remove(home_.zevo_dir());
        EXPECT_FALSE(fs::exists(core::onboarding_marker_path()));
    }

    fs::create_directories(shards::manifests_dir());
    std::ofstream(shards::manifests_dir() / "_registry.json")
        << R"({"b":{"mandatory":true},"a":{},"opt":{"mandatory":false}})";
    const std::string missing = call("POST", "/api/onboarding/complete", yes);
    EXPECT_EQ(status_line(missing), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(missing),
              R"({"error":"You must download the mandatory model shard(s) first: a, b","missing":["a","b"],"need":"shard","ok":false})");
    EXPECT_FALSE(core::sharing_consent_given());  // no completion, no consent, though the body agreed
    for (const char* model : {"a", "b"}) {
        fs::create_directories(shards::shards_dir() / model);
        std::ofstream(shards::shards_dir() / model / "part-0") << "x";
    }
    EXPECT_EQ(body_of(call("POST", "/api/onboarding/complete", yes)), R"({"ok":true})");
    EXPECT_EQ(base::read_file(core::onboarding_marker_path()).value_or(""), "1");
    EXPECT_TRUE(core::sharing_consent_given());
    fs::current_path(old_cwd_);
    // The web UI folder of this source tree, wherever the test runs from.
    zevo::testing::ScopedEnv client("ZEVO_CLIENT_DIR", std::string(ZEVO_SOURCE_DIR) + "/client");
    http::choose_static_folders();  // as a start with this setting does
    const std::string app = call("GET", "/app/");
    EXPECT_EQ(status_line(app), "HTTP/1.1 200 OK");
    EXPECT_NE(body_of(app).find("<title>ZEVO node</title>"), std::string::npos);

    // Set up: only the admin moves the workspace now, within the folder rule.
    const std::string refused = call("POST", "/api/onboarding/workspace", R"({"path":"~/Code"})");
    EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(refused), http::kForbiddenBody);
    EXPECT_FALSE(fs::exists(home_.path() / "Code"));
    const std::string admin = http::testing::as_admin();
    EXPECT_EQ(status_line(call("POST", "/api/onboarding/workspace", R"({"path":"~/.ssh"})", admin)),
              "HTTP/1.1 400 Bad Request");
    EXPECT_FALSE(fs::exists(home_.path() / ".ssh"));
    EXPECT_EQ(body_of(call("POST", "/api/onboarding/workspace", R"({"path":"~/Code"})", admin)),
              json({{"ok", true}, {"path", (home_.path() / "Code").string()}}).dump());

}

}  // namespace
}  // namespace zevo::app
