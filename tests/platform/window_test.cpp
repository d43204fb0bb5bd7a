// The native window under a virtual display: the page calls commands through
// the bridge and gets the dispatcher's answers; other origins and frames get
// refusals and run nothing.
#include "support/strict.hpp"
#include "platform/window.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/channel.hpp"
#include "base/process.hpp"
#include "core/agent_identity.hpp"
#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_display.hpp"
#include "swarm/commands.hpp"

namespace zevo::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using namespace std::chrono_literals;

// Opens a real window on a virtual display and connects it to a real dispatcher, while web pages
// come from local fake servers. A test serves its pages, calls open, and then reads page variables
// through wait_for, which also keeps the GUI loop turning.
class WindowBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // The checks go from the build to the display to GTK, since each needs the one before. A
        // skip here still runs TearDown, so TearDown must cope with members that were never set.
        if (!webview_built()) ZEVO_SKIP_MISSING() << "built without GTK/WebKitGTK: the window tests need libwebkit2gtk-4.1-dev";
        const auto& display = testing::shared_display();
        if (!display.unavailable().empty()) ZEVO_SKIP_MISSING() << "no display server: " << display.unavailable();
        if (!init_gui()) ZEVO_SKIP_MISSING() << "no display server: GTK cannot open the display " << getenv("DISPLAY");
        // The identity is cached for the process. Without this reset a name or language from an
        // earlier test would show up in the greeting.
        core::reset_identity_cache_for_tests();
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
        rx_ = std::make_unique<swarm::SwarmReceiver>(std::move(rx));
        state_ = make_state(tx, SharedCells{});
        // Links that leave the app are recorded here instead of starting a browser. The callback
        // holds this fixture, so TearDown must clear it.
        set_external_opener([this](const std::string& url) { opened_.push_back(url); });
    }
    void TearDown() override {
        // The window is null when SetUp skipped or open was never reached.
        if (window_) window_->close();
        window_.reset();
        set_external_opener({});
        core::reset_identity_cache_for_tests();
    }
    // The app's port and the start address are given separately. Dispatcher and window take
    // app_port as the app's origin, while url may point to another server, which is how a foreign
    // page gets into the top frame.
    void open(std::uint16_t app_port, const std::string& url) {
        dispatcher_ = std::make_shared<const app::Dispatcher>(state_, app_port);
        WindowConfig config;
        config.app_port = app_port;
        config.start_url = url;
        // A test closes one window and opens the next within the same process, so closing must not
        // end the program.
        config.exit_on_close = false;
        window_ = open_window(config, app::make_bridge_handler(dispatcher_));
        ASSERT_TRUE(window_);
    }
    // Waits until the page's expression is non-null and returns it as JSON.
    nlohmann::json wait_for(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = window_->evaluate("JSON.stringify((" + expression + ") ?? null)", 2s);
            if (text) {
                // The text is JSON twice over: stringify makes a string in the page, and evaluate
                // returns that string as JSON again. A page value of 2 arrives as "2" in quotes,
                // the first parse removes the quotes and the second yields the number. Both parses
                // report bad text as a discarded value and do not throw.
                auto outer = nlohmann::json::parse(*text, nullptr, false);
                if (outer.is_string()) {
                    auto value = nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
                    if (!value.is_null() && !value.is_discarded()) return value;
                }
            }
            // The condition is never true, so this simply runs the GUI loop for 50 ms. Page
            // scripts and answers from the bridge need the loop to make progress; a plain sleep
            // would hold them up.
            pump_until([] { return false; }, 50ms);
        }
        // On timeout the message names the page's address and whether the bridge objects exist
        // there. The null returned makes the caller's own checks fail as well.
        ADD_FAILURE() << "page never set " << expression << " (at " << window_->current_url() << ") bridge: "
                      << window_->evaluate("typeof window.__ZEVO__ + ' ' + typeof (window.webkit && window.webkit.messageHandlers.zevo)", 2s).value_or("?");
        return nullptr;
    }

    // Members are destroyed in reverse order, so the temporary home declared first outlives the
    // window, dispatcher and state that may still use it.
    testing::TempHome home_;
    std::unique_ptr<swarm::SwarmReceiver> rx_;
    ZevoState state_;
    std::shared_ptr<const app::Dispatcher> dispatcher_;
    std::unique_ptr<NativeWindow> window_;
    std::vector<std::string> opened_;
};

// The page sends five calls at once. settle turns success and rejection alike into a record,
// because one rejected promise would make Promise.all drop the other answers. The records keep the
// order of the calls, and window.__results is set only when all five are in, so a waiting test
// never sees a partial list.
constexpr const char* kAppPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>ZEVO bridge test</title></head>
<body style="background:#0b1020;color:#9fe;font:20px sans-serif">
<h1>IPC bridge</h1><p id="greeting">waiting…</p><p id="errors"></p>
<script>
function settle(p) {
  return p.then(function (v) { return { ok: true, value: v }; }, function (e) { return { ok: false, error: e }; });
}
var z = window.__ZEVO__;
Promise.all([
  settle(z.invoke("get_greeting_message_cmd", {})),
  settle(z.invoke("simulate_usb_keys", { present: true })),
  settle(z.invoke("set_agent_name_cmd", { name: 5 })),
  settle(z.invoke("no_such_command", {})),
  settle(z.invoke("update_agent_identity_cmd", { language: "en" }))
]).then(function (all) {
  document.getElementById("greeting").textContent = all[0].value;
  document.getElementById("errors").textContent = all[1].error;
  window.__results = all;
});
</script></body></html>)HTML";

TEST_F(WindowBridge, PageCallsCommandsAndGetsAnswers) {
    FakeHttpServer server;
    server.on("GET", "/app/index.html", FakeAnswer::text(kAppPage, 200, "text/html; charset=utf-8"));
    open(server.port(), server.url("/app/index.html"));

    auto results = wait_for("window.__results");
    ASSERT_TRUE(results.is_array()) << results.dump();
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0]["value"], "Buyrun! Ben **Nuvra** . Bugün size nasıl yardımcı olabilirim?");
    EXPECT_EQ(results[1]["error"], "Simulator endpoints decommissioned in live mode");  // async, answered on the loop
    EXPECT_EQ(results[2]["error"],
              "invalid args `name` for command `set_agent_name_cmd`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(results[3]["error"], "Command no_such_command not found");
    EXPECT_EQ(results[4]["value"]["language"], "en");
    // The update named only a language, and the rename with the number 5 was refused, so the name
    // is still the default.
    EXPECT_EQ(results[4]["value"]["name"], "Nuvra");

    const fs::path artefacts = fs::path(ZEVO_BINARY_DIR) / "artifacts";
    fs::create_directories(artefacts);
    const fs::path shot = artefacts / "window-bridge.png";
    // A picture left by an earlier run would otherwise pass the size check below.
    fs::remove(shot);
    pump_until([] { return false; }, 300ms);  // let the answers paint
    ASSERT_TRUE(window_->snapshot_png(shot, 10s));
    EXPECT_GT(fs::file_size(shot), 1000u);
}

// Posts straight to the native handler from places that are not the app's top page: a foreign
// page, a same-origin frame and a foreign frame. Each must get the refusal text and must not find
// the bridge object. A site preview inside the app must not load at all.
TEST_F(WindowBridge, OtherOriginsAndFramesGetNoAnswer) {
    FakeHttpServer app;
    FakeHttpServer foreign;
    // A page that posts to the handler directly, as a page without the bridge
    // script can, and reports what came back to its top window.
    const std::string direct = R"HTML(<!doctype html><html><body><script>
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zevo;
var report = function (r) { r.bridge = typeof window.__ZEVO__; r.where = location.href;
  if (window.top === window) window.__direct = r; else window.top.postMessage(JSON.stringify(r), "*"); };
if (!h) report({ ok: false, error: "no handler" });
else h.postMessage(JSON.stringify({ token: "guess", name: "complete_onboarding", args: {} }))
  .then(function (t) { report(JSON.parse(t)); }, function (e) { report({ ok: false, error: String(e) }); });
</script></body></html>)HTML";
    foreign.on("GET", "/app/index.html", FakeAnswer::text(direct, 200, "text/html"));
    foreign.on("GET", "/app/frame.html", FakeAnswer::text(direct, 200, "text/html"));
    app.on("GET", "/app/frame.html", FakeAnswer::text(direct, 200, "text/html"));
    // The top page collects what its frames post to it. Two of the three frames report a refusal;
    // the third, under /site/, would post a "site" entry if it were shown.
    app.on("GET", "/app/index.html",
           FakeAnswer::text(R"HTML(<!doctype html><html><body><script>
window.__frames = [];
window.addEventListener("message", function (e) { window.__frames.push(JSON.parse(e.data)); });
</script>
<iframe src="/app/frame.html"></iframe>
<iframe src=")HTML" + foreign.url("/app/frame.html") + R"HTML("></iframe>
<iframe src="/site/index.html"></iframe>
</body></html>)HTML",
                            200, "text/html"));
    app.on("GET", "/site/*", FakeAnswer::text("<script>window.top.postMessage('{\"site\":true}','*')</script>", 200,
                                              "text/html"));

    // 1. A page of another origin in the top frame.
    open(app.port(), foreign.url("/app/index.html"));
    auto top = wait_for("window.__direct");
    EXPECT_EQ(top["ok"], false);
    // The exact text matters: "no handler" would also be a failure, but would mean that the
    // message never reached the native side.
    EXPECT_EQ(top["error"], app::refused_text("complete_onboarding"));
    EXPECT_EQ(top["bridge"], "undefined");  // the bridge script is not given to it
    window_->close();

    // 2. The app's page with a same-origin frame, a foreign frame and a site-preview frame.
    open(app.port(), app.url("/app/index.html"));
    nlohmann::json frames;
    // Waits for both reports, as the frames load in no fixed order. After a timeout frames is
    // null, whose size is 0, and the assertion stops the test.
    auto two = [&] {
        frames = wait_for("window.__frames.length >= 2 ? window.__frames : null");
        return frames.size();
    };
    ASSERT_GE(two(), 2u) << frames.dump();
    // Leaves time for an unwanted third message. Without this pause the count of exactly two below
    // could pass before the site frame had a chance to speak.
    pump_until([] { return false; }, 500ms);
    frames = wait_for("window.__frames");
    for (const auto& f : frames) {
        EXPECT_FALSE(f.contains("site")) << "the site preview was shown";
        EXPECT_EQ(f["ok"], false) << f.dump();
        EXPECT_EQ(f["error"], app::refused_text("complete_onboarding")) << f.dump();
        EXPECT_EQ(f["bridge"], "undefined") << f.dump();
    }
    EXPECT_EQ(frames.size(), 2u) << frames.dump();
    EXPECT_EQ(wait_for("typeof window.__ZEVO__.invoke"), "function");  // the top frame has the bridge
    // Had one of the posted complete_onboarding calls run, this marker would be in the home
    // folder.
    EXPECT_FALSE(fs::exists(home_.zevo_dir() / ".onboarding_done"));  // nothing ran

    // 3. Leaving the app by a link opens the system browser; the window stays.
    window_->evaluate(R"(var a = document.createElement("a"); a.href = ")" + foreign.url("/elsewhere") +
                          R"("; document.body.appendChild(a); a.click(); "clicked")",
                      2s);
    // The click is handled by the GUI loop, so the opener is called some time after evaluate
    // returns. The current address must still be the app's page afterwards.
    pump_until([&] { return !opened_.empty(); }, 5s);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], foreign.url("/elsewhere"));
    EXPECT_EQ(window_->current_url(), app.url("/app/index.html"));
}

}  // namespace
}  // namespace zevo::platform
