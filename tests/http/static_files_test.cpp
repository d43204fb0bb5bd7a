// Static files under /app/ and /site/, the dist fallback, redirects and types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "http/router.hpp"
#include "http/static_files.hpp"
#include "http_test_support.hpp"
#include "support/fake_installation.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so tests can name nested paths directly. The temporary stream
// closes at the end of its statement, so the text is on disk before the next request.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Calls the request handler directly, with no socket. The `host` argument lets a test ask as if
// the node had been reached by another address.
std::string get(const std::string& path, const std::string& host = "127.0.0.1:5318") {
    return handle_http_request(make_request("GET " + path + " HTTP/1.1\r\nHost: " + host, ""));
}

class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        // A value inherited from the shell that runs the tests would change what `/` answers.
        unsetenv("ZEVO_CLIENT_MODE");
        root = zevo::testing::make_temp_dir();
        setenv("ZEVO_CLIENT_DIR", (root / "client").c_str(), 1);
        setenv("ZEVO_DIST_DIR", (root / "dist").c_str(), 1);
        write(root / "client/index.html", "<p>ui</p>");
        write(root / "client/onboarding.html", "<p>setup</p>");
        write(root / "client/css/app.css", "body{}");
        // The upper-case ending is deliberate: extensions are matched by exact case, so this file
        // gets the general binary type.
        write(root / "client/logo.PNG", "png");
        fs::create_directories(root / "client/sub");
        write(root / "secret.txt", "secret");
        write(root / "dist/index.html", "<p>dist</p>");
        set_served_site_dir(std::nullopt);
        // Must come after both variables are set and the folders exist, because the choice is made
        // in this call and later folders are not picked up.
        choose_static_folders();
    }
    // The variables and the served site folder belong to the process, not to the fixture, and
    // would otherwise carry over into the next test.
    void TearDown() override {
        unsetenv("ZEVO_CLIENT_DIR");
        unsetenv("ZEVO_DIST_DIR");
        unsetenv("ZEVO_CLIENT_MODE");
        set_served_site_dir(std::nullopt);
        fs::remove_all(root);
    }
    // Writes the marker that ends the first run. Until it exists, `/app/` and `/app/index.html`
    // redirect to the onboarding page.
    void finish_onboarding() {
        fs::create_directories(home.zevo_dir());
        write(home.zevo_dir() / ".onboarding_done", "1");
    }
    // Gives the marker a temporary home, so each test starts as a first run whatever the real home
    // holds.
    zevo::testing::TempHome home;
    fs::path root;
};

TEST_F(StaticFiles, AppRedirectsAndFirstRun) {
    EXPECT_EQ(get("/app"), kRedirectAppSlash);
    EXPECT_EQ(get("/site"), kRedirectSiteSlash);
    EXPECT_EQ(get("/app/"), kRedirectOnboarding);
    EXPECT_EQ(get("/app/index.html"), kRedirectOnboarding);
    // The onboarding page itself must be served before the marker exists, or the redirect would
    // lead back to itself.
    EXPECT_EQ(testing::body_of(get("/app/onboarding.html")), "<p>setup</p>");
    finish_onboarding();
    // The same request now gets the UI without the folders being chosen again, so the marker is
    // looked up while requests are served.
    const std::string a = get("/app/");
    EXPECT_EQ(testing::status_line(a), "HTTP/1.1 200 OK");
    EXPECT_TRUE(testing::has_header(a, "Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE(testing::has_header(a, "X-Content-Type-Options: nosniff"));
    EXPECT_EQ(testing::body_of(a), "<p>ui</p>");
}

// The Content-Security-Policy header's value ("" when there is none).
std::string policy_of(const std::string& answer) {
    // The leading line break makes the name match only at the start of a header line.
    const std::string name = "\r\nContent-Security-Policy: ";
    const auto at = answer.find(name);
    // A match beyond the first blank line lies in the body and does not count as a header.
    if (at == std::string::npos || at > answer.find("\r\n\r\n")) return "";
    const auto start = at + name.size();
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// Only the node's own pages under /app/ run as the node (and take no frames);
// every other file runs sandboxed in an opaque origin.
bool own_page_policy(const std::string& policy) {
    return policy.ends_with("; frame-src 'none'") && policy.find("sandbox") == std::string::npos;
}
// Requiring the text to end here means `allow-scripts` is the only permission in that directive.
// With `allow-same-origin` the page would get the node's own origin back.
bool sandbox_policy(const std::string& policy) {
    return policy.ends_with("; sandbox allow-scripts") && policy.find("allow-same-origin") == std::string::npos;
}

TEST_F(StaticFiles, PathsTypesAndPolicies) {
    finish_onboarding();
    // `own_page` selects which of the two policies the answer must carry.
    struct Case {
        const char* path;
        const char* status;
        const char* type;
        const char* body;
        bool own_page;
    };
    // Dot and empty segments are dropped, `..` is refused, and `%2e%2e` is not decoded, so it is
    // just a name that does not exist. A folder without an index is a 404. Errors below `/app/`
    // still carry the own-page policy. `/application.html` shows that the prefix is `/app/` with
    // its slash, not the bare letters.
    const Case cases[] = {
        {"/app/./css/app.css", "200", "text/css; charset=utf-8", "body{}", true},
        {"/app//css/app.css", "200", "text/css; charset=utf-8", "body{}", true},
        {"/app/logo.PNG", "200", "application/octet-stream", "png", true},
        {"/app/../secret.txt", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>", true},
        {"/app/css/../../secret.txt", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>", true},
        {"/app/%2e%2e/secret.txt", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>", true},
        {"/app/sub/", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>", true},
        {"/app/missing.js", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>", true},
        {"/", "200", "text/html; charset=utf-8", "<p>dist</p>", false},
        {"/application.html", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>", false},
        {"/site/", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>", false},  // nothing built yet
    };
    for (const auto& c : cases) {
        const std::string a = get(c.path);
        // `HTTP/1.1 ` takes nine characters, so the three-digit code starts at position 9.
        EXPECT_EQ(testing::status_line(a).substr(9, 3), c.status) << c.path;
        EXPECT_TRUE(testing::has_header(a, std::string("Content-Type: ") + c.type)) << c.path;
        EXPECT_TRUE(testing::has_header(a, "X-Content-Type-Options: nosniff")) << c.path;
        EXPECT_EQ(testing::body_of(a), c.body) << c.path;
        const std::string policy = policy_of(a);
        EXPECT_TRUE(c.own_page ? own_page_policy(policy) : sandbox_policy(policy)) << c.path << ": " << policy;
    }
    // The lock page is the node's own page too.
    lock_flag().store(true);
    // A path outside `/app/` would normally be sandboxed, so the own-page policy shows that the
    // lock page answered in its place.
    EXPECT_TRUE(own_page_policy(policy_of(get("/anything.svg"))));
    // The flag outlives this test and would lock the ones after it.
    lock_flag().store(false);
}

// Each prefix is served from the one folder chosen at start: a candidate
// folder that appears later (here the installation's `dist`) serves nothing
// until the next start, while new files in the chosen folder are served. A
// `client` or `dist` of the working folder is never a candidate.
TEST_F(StaticFiles, EachPrefixServesOnlyTheFolderChosenAtStart) {
    finish_onboarding();
    zevo::testing::FakeInstallation installation(root / "installed");
    const fs::path work = root / "work";
    fs::create_directories(work);
    installation.run_from(work);
    // Without the variable the choice falls to the installation's `dist`. `ZEVO_CLIENT_DIR` stays
    // set, so `/app/` keeps its folder.
    unsetenv("ZEVO_DIST_DIR");
    // Made while the installation has no `dist` yet, which leaves the root prefix with nothing to
    // serve.
    choose_static_folders();
    write(work / "client/pwn.html", "<script>planted</script>");
    write(work / "dist/pwn.svg", "<svg><script>planted</script></svg>");
    write(root / "installed/dist/late.svg", "<svg/>");
    write(root / "client/later.js", "later");
    EXPECT_EQ(testing::status_line(get("/app/pwn.html")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(testing::status_line(get("/pwn.svg")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(testing::status_line(get("/late.svg")), "HTTP/1.1 404 Not Found");
    // The choice fixes the folder, not a list of its files: names are looked up at each request.
    EXPECT_EQ(testing::body_of(get("/app/later.js")), "later");
    // Only a new start takes the folder that now exists.
    choose_static_folders();
    EXPECT_EQ(testing::body_of(get("/late.svg")), "<svg/>");
    EXPECT_EQ(testing::status_line(get("/pwn.svg")), "HTTP/1.1 404 Not Found");
}

TEST_F(StaticFiles, ForeignHostAndClientModeSeeOnlyTheApp) {
    finish_onboarding();
    EXPECT_EQ(get("/", "192.168.1.5:5318"), kRedirectPanel);
    EXPECT_EQ(testing::body_of(get("/app/", "192.168.1.5:5318")), "<p>ui</p>");
    // Set after the folders were chosen and still effective, so the mode is read while serving.
    // From here even the loopback host is sent from `/` to the panel.
    setenv("ZEVO_CLIENT_MODE", "1", 1);
    EXPECT_EQ(get("/"), kRedirectPanel);
    EXPECT_EQ(testing::body_of(get("/app/css/app.css")), "body{}");
}

TEST_F(StaticFiles, SitePreviewIsSandboxed) {
    write(root / "site/index.html", "<p>site</p>");
    write(root / "site/etc/passwd", "not the real one");
    // Takes effect without choosing the folders again. Onboarding is not finished at this point,
    // so `/site/` does not wait for it.
    set_served_site_dir((root / "site").string());
    const std::string a = get("/site/");
    EXPECT_EQ(testing::body_of(a), "<p>site</p>");
    EXPECT_TRUE(sandbox_policy(policy_of(a)));
    // Leading slashes after the prefix are removed: looked up inside the site folder.
    EXPECT_EQ(testing::body_of(get("/site//etc/passwd")), "not the real one");
    // The web UI is not sandboxed.
    finish_onboarding();
    EXPECT_TRUE(own_page_policy(policy_of(get("/app/"))));
}

// Outer spaces, leading slashes or backslashes and `.` segments are dropped. If nothing is left
// the result is empty. A `..` refuses the whole path, even in `a/../b`, which would stay inside.
// Percent codes stay as they are, so a caller must not decode the result afterwards.
TEST(SafeRelPath, Cases) {
    EXPECT_EQ(safe_rel_path(" /a/./b "), fs::path("a/b"));
    EXPECT_EQ(safe_rel_path("\\x"), fs::path("x"));
    EXPECT_EQ(safe_rel_path("//"), std::nullopt);
    EXPECT_EQ(safe_rel_path("./."), std::nullopt);
    EXPECT_EQ(safe_rel_path("a/../b"), std::nullopt);
    EXPECT_EQ(safe_rel_path("%2e%2e"), fs::path("%2e%2e"));
}

// An empty path or one ending in a slash stands for an index page and gets the HTML type. The
// match is by exact case, so `.HTML` falls to the binary default, as does a name with no
// extension.
TEST(ContentTypes, Table) {
    EXPECT_EQ(content_type_for(""), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/x/"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/a.js"), "application/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/a.jpeg"), "image/jpeg");
    EXPECT_EQ(content_type_for("/a.webmanifest"), "application/manifest+json; charset=utf-8");
    EXPECT_EQ(content_type_for("/a.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/a.HTML"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/README"), "application/octet-stream");
}

}  // namespace
}  // namespace zevo::http
