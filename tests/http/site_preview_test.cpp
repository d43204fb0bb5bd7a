// The corporate site's preview listener: the folder's files with the sandbox
// policy, nothing outside the folder, and a new build served by the same listener.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commander/commander_test_support.hpp"
#include "commander/fake_engine.hpp"
#include "commander/site.hpp"
#include "http/router.hpp"
#include "http/site_preview.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;
using zevo::testing::ScopedEnv;
using zevo::testing::write_text;

std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}
// The target goes into the request line exactly as given. Dot segments and double slashes
// therefore reach the server, where a usual HTTP client might tidy them away first.
std::string get(std::uint16_t port, const std::string& target) {
    return testing::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

struct SitePreview : ::testing::Test {
    // Port 0 lets the system pick a free port, so runs do not collide. As a member it is in place
    // before SetUp and before a test starts the listener.
    ScopedEnv port_setting{"ZEVO_SITE_PREVIEW_PORT", "0"};
    fs::path root = zevo::testing::make_temp_dir();
    fs::path site = root / "site";
    void SetUp() override {
        write_text(site / "index.html", "<p>ana</p>");
        write_text(site / "css" / "a.css", "p{}");
        write_text(root / "secret.txt", "secret");
        // Three links for three cases: a file link that leaves the folder, a folder link to the
        // parent, and a link whose target stays inside.
        fs::create_symlink(root / "secret.txt", site / "out.txt");
        fs::create_symlink(root, site / "up");
        fs::create_symlink(site / "index.html", site / "same.html");
    }
    void TearDown() override {
        // The listener outlives the fixture object, so it is stopped here, and before its folder
        // is deleted.
        stop_site_preview();
        fs::remove_all(root);
    }
};

TEST_F(SitePreview, ServesTheFolderSandboxedAndNothingOutsideIt) {
    auto address = serve_site_preview(site);
    ASSERT_TRUE(address) << address.error();
    // `rfind` with position 0 can match only at the start, so this is a prefix test that does not
    // need the port.
    EXPECT_EQ(address->rfind("http://127.0.0.1:", 0), 0u);
    const auto port = port_of(*address);

    const auto index = get(port, "/");
    EXPECT_EQ(testing::status_line(index), "HTTP/1.1 200 OK");
    EXPECT_EQ(testing::body_of(index), "<p>ana</p>");
    EXPECT_NE(index.find("sandbox allow-scripts"), std::string::npos) << index;
    EXPECT_EQ(testing::body_of(get(port, "/css/a.css")), "p{}");
    EXPECT_EQ(testing::body_of(get(port, "/same.html")), "<p>ana</p>");  // a link that stays inside
    // Covers climbing with dot segments, links to a file and a folder outside, a folder with and
    // without its slash, an absolute path behind a double slash, and a name that does not exist.
    // One status for them all tells the client nothing about which case it hit.
    for (const char* target : {"/../secret.txt", "/css/../../secret.txt", "/out.txt", "/up/secret.txt", "/css",
                               "/css/", "//etc/passwd", "/missing.html"}) {
        const auto answer = get(port, target);
        EXPECT_EQ(testing::status_line(answer), "HTTP/1.1 404 Not Found") << target;
        // The whole answer is searched, headers included. Some targets contain the word
        // themselves, so a 404 page that echoed the requested path would fail here too.
        EXPECT_EQ(answer.find("secret"), std::string::npos) << target;
    }
    const auto post = testing::exchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(testing::status_line(post), "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(SitePreview, ANewBuildSwapsTheFolderOnTheSameListener) {
    auto first = serve_site_preview(site);
    ASSERT_TRUE(first);
    write_text(root / "next" / "index.html", "<p>yeni</p>");
    auto second = serve_site_preview(root / "next");
    ASSERT_TRUE(second);
    // With the port setting at 0, a second listener would get a port of its own. Equal addresses
    // therefore show that the running one was reused and only its folder changed.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(testing::body_of(get(port_of(*second), "/")), "<p>yeni</p>");
}

TEST_F(SitePreview, ATakenPortIsReported) {
    // This server holds its port for the whole test, so the preview cannot bind it. The setting
    // below replaces the fixture's 0 with that port.
    zevo::testing::FakeHttpServer taken;
    ScopedEnv busy("ZEVO_SITE_PREVIEW_PORT", std::to_string(taken.port()));
    auto address = serve_site_preview(site);
    ASSERT_FALSE(address);
    EXPECT_NE(address.error().find("127.0.0.1:" + std::to_string(taken.port())), std::string::npos);
}

// A page sandboxed without `allow-same-origin` has an opaque origin, and browsers send that as
// `Origin: null`. Refusing it keeps previewed pages from using the API.
TEST(SitePreviewPage, TheApiRefusesTheSandboxedPagesNullOrigin) {
    testing::reset_gate_state();
    const auto answer = handle_http_request(make_request(
        "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1:5318\r\nOrigin: null\r\nContent-Length: 14", "{\"prompt\":\"x\"}"));
    EXPECT_EQ(testing::status_line(answer), "HTTP/1.1 403 Forbidden");
}

TEST(SitePreviewBuild, AGeneratedSiteIsServedAtTheAddressOfTheMessage) {
    zevo::commander::testing::FakeEngine engine;
    zevo::testing::FakePrograms programs;
    programs.add_recording("xdg-open");
    ScopedEnv port_setting("ZEVO_SITE_PREVIEW_PORT", "0");
    const std::string page = "<!DOCTYPE html><html><body>" + std::string(400, 'k') + "</body></html>";
    engine.answers({{"web tasarımcısı", page}});
    // Hands the real listener to the site generator as a callback, which ties the two modules
    // together for this test.
    zevo::commander::set_site_preview(serve_site_preview);
    auto message = zevo::commander::generate_ai_website("bana bir kafe için site yap");
    // Removed before the assertions, because a failed ASSERT returns at once and would leave the
    // callback set for later tests.
    zevo::commander::set_site_preview({});
    ASSERT_TRUE(message) << message.error();
    const auto at = message->find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << *message;
    const std::string address = message->substr(at, message->find(' ', at) - at);
    // The expected record is the address on a line of its own and then `--`, so the opener must
    // have received exactly the address that the message shows.
    EXPECT_EQ(zevo::commander::testing::wait_for_calls(programs, "xdg-open"), address + "\n--\n");
    const auto answer = get(port_of(address), "/");
    EXPECT_EQ(testing::body_of(answer), page);
    EXPECT_NE(answer.find("sandbox allow-scripts"), std::string::npos);
    // This test has no fixture to stop the listener for it.
    stop_site_preview();
}

}  // namespace
}  // namespace zevo::http
