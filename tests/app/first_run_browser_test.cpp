// The first start as a user sees it: the node's window (WebKitGTK under a
// virtual display) opens /app/, lands on the setup page, and the test clicks
// through it as a person would: workspace, setup run, consent, completion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "app/startup.hpp"
#include "base/files.hpp"
#include "core/onboarding.hpp"
#include "http/http_test_support.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "platform/window.hpp"
#include "shards/assignment.hpp"
#include "shards/catalog.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/strict.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_display.hpp"

namespace zevo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class FirstRunBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::webview_built()) ZEVO_SKIP_MISSING() << "built without GTK/WebKitGTK";
        const auto& display = testing::shared_display();
        if (!display.unavailable().empty()) ZEVO_SKIP_MISSING() << "no display server: " << display.unavailable();
        if (!platform::init_gui()) ZEVO_SKIP_MISSING() << "GTK cannot open the display " << getenv("DISPLAY");
        http::testing::reset_gate_state();
        core::reset_setup_state_for_tests();
        roots_ = testing::make_temp_dir("zevo-volumes-");
        platform::set_volume_roots(std::vector<fs::path>{roots_});
        fs::create_directories(roots_ / "STICK");
        std::ofstream(roots_ / "STICK/master_key_a.bin", std::ios::binary) << std::string(64, 'a');
        std::ofstream(roots_ / "STICK/master_key_b.bin", std::ios::binary) << std::string(64, 'b');
        ollama_.stop();  // the local engine is down
        setenv("OLLAMA_BASE_URL", ollama_.url().c_str(), 1);
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
        old_cwd_ = fs::current_path();
        fs::current_path(home_.path());  // the shard registry is looked for beside the working folder
        ASSERT_FALSE(apply_first_key_check());  // the key sticks are in place: unlocked
        server_ = std::make_unique<http::testing::TestServer>();
    }
    void TearDown() override {
        if (window_) window_->close();
        window_.reset();
        server_.reset();
        if (!old_cwd_.empty()) fs::current_path(old_cwd_);
        unsetenv("OLLAMA_BASE_URL");
        platform::set_volume_roots(std::nullopt);
        http::testing::reset_gate_state();
        core::reset_setup_state_for_tests();
        std::error_code ec;
        if (!roots_.empty()) fs::remove_all(roots_, ec);
    }

    // The page's expression as JSON once it is neither null nor false, or null at the time limit.
    json wait_for(const std::string& expression, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto text = window_->evaluate("JSON.stringify((" + expression + ") || null)", 2s)) {
                auto outer = json::parse(*text, nullptr, false);
                if (outer.is_string()) {
                    auto value = json::parse(outer.get<std::string>(), nullptr, false);
                    if (!value.is_null() && !value.is_discarded()) return value;
                }
            }
            platform::pump_until([] { return false; }, 50ms);
        }
        ADD_FAILURE() << "the page never showed " << expression << " (at " << window_->current_url() << ")";
        return nullptr;
    }
    void run(const std::string& script) { ASSERT_TRUE(window_->evaluate(script + "; true", 2s)) << script; }
    std::string text_of(const std::string& id) {
        return wait_for("document.getElementById('" + id + "').textContent").get<std::string>();
    }

    testing::TempHome home_;
    testing::ScopedEnv client_{"ZEVO_CLIENT_DIR", std::string(ZEVO_SOURCE_DIR) + "/client"};
    fs::path roots_;
    fs::path old_cwd_;
    testing::FakeHttpServer ollama_;
    std::unique_ptr<http::testing::TestServer> server_;
    std::unique_ptr<platform::NativeWindow> window_;
};

TEST_F(FirstRunBrowser, ClickingThroughTheSetupPageReachesTheApp) {
    platform::WindowConfig config;
    config.app_port = server_->port();
    config.start_url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/app/";
    config.exit_on_close = false;
    window_ = platform::open_window(config, [](platform::BridgeCall, platform::BridgeReply reply) {
        reply(false, "no commands in this test");
    });
    ASSERT_TRUE(window_);

    // A first start is sent to the setup page, which offers the default workspace.
    const std::string suggested = (home_.path() / "Documents/ZEVO").string();
    ASSERT_EQ(wait_for("location.pathname === '/app/onboarding.html' && document.getElementById('workspace').value"),
              suggested);

    // 1. Workspace.
    run("document.getElementById('workspace').value = '~/Projects'; document.getElementById('save-workspace').click()");
    EXPECT_EQ(wait_for("document.getElementById('workspace-result').textContent"),
              "Workspace: " + (home_.path() / "Projects").string());
    EXPECT_TRUE(fs::is_directory(home_.path() / "Projects"));

    // 2. The setup run, its progress shown until done (Ollama is down: that step reports an error).
    run("document.getElementById('start').click()");
    ASSERT_EQ(wait_for("document.getElementById('percent-text').textContent === '100%' && "
                       "!document.getElementById('complete').disabled && "
                       "document.querySelectorAll('#steps li').length",
                       90s),
              5);
    EXPECT_EQ(wait_for("document.querySelectorAll('#steps li.step-error').length"), 1);

    // 3. Completion without consent is refused on the page.
    run("document.getElementById('complete').click()");
    EXPECT_EQ(wait_for("document.getElementById('complete-result').textContent"),
              "RAM/compute sharing consent is required to join the collective.");

    // A mandatory model with no held part: the page lists what is missing.
    fs::create_directories(shards::manifests_dir());
    std::ofstream(shards::manifests_dir() / "_registry.json") << R"({"a":{"mandatory":true}})";
    run("document.getElementById('consent').checked = true; document.getElementById('complete').click()");
    EXPECT_EQ(wait_for("document.querySelector('#missing li') && document.querySelector('#missing li').textContent"),
              "a");

    // With a part held, completion takes the user to the app.
    fs::create_directories(shards::shards_dir() / "a");
    std::ofstream(shards::shards_dir() / "a" / "part-0") << "x";
    run("document.getElementById('complete').click()");
    EXPECT_EQ(wait_for("location.pathname === '/app/' && document.title"), "ZEVO node");
    EXPECT_EQ(base::read_file(core::onboarding_marker_path()).value_or(""), "1");
}

}  // namespace
}  // namespace zevo::app
