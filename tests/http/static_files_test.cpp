// Static files under /app/ and /site/, the dist fallback, redirects and types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "http/router.hpp"
#include "http/static_files.hpp"
#include "http_test_support.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string get(const std::string& path, const std::string& host = "127.0.0.1:5318") {
    return handle_http_request(make_request("GET " + path + " HTTP/1.1\r\nHost: " + host, ""));
}

class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        unsetenv("ZEVO_CLIENT_MODE");
        root = zevo::testing::make_temp_dir();
        setenv("ZEVO_CLIENT_DIR", (root / "client").c_str(), 1);
        setenv("ZEVO_DIST_DIR", (root / "dist").c_str(), 1);
        write(root / "client/index.html", "<p>ui</p>");
        write(root / "client/onboarding.html", "<p>setup</p>");
        write(root / "client/css/app.css", "body{}");
        write(root / "client/logo.PNG", "png");
        fs::create_directories(root / "client/sub");
        write(root / "secret.txt", "secret");
        write(root / "dist/index.html", "<p>dist</p>");
        set_served_site_dir(std::nullopt);
    }
    void TearDown() override {
        unsetenv("ZEVO_CLIENT_DIR");
        unsetenv("ZEVO_DIST_DIR");
        unsetenv("ZEVO_CLIENT_MODE");
        set_served_site_dir(std::nullopt);
        fs::remove_all(root);
    }
    void finish_onboarding() {
        fs::create_directories(home.zevo_dir());
        write(home.zevo_dir() / ".onboarding_done", "1");
    }
    zevo::testing::TempHome home;
    fs::path root;
};

TEST_F(StaticFiles, AppRedirectsAndFirstRun) {
    EXPECT_EQ(get("/app"), kRedirectAppSlash);
    EXPECT_EQ(get("/site"), kRedirectSiteSlash);
    EXPECT_EQ(get("/app/"), kRedirectOnboarding);
    EXPECT_EQ(get("/app/index.html"), kRedirectOnboarding);
    EXPECT_EQ(testing::body_of(get("/app/onboarding.html")), "<p>setup</p>");
    finish_onboarding();
    const std::string a = get("/app/");
    EXPECT_EQ(testing::status_line(a), "HTTP/1.1 200 OK");
    EXPECT_TRUE(testing::has_header(a, "Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE(testing::has_header(a, "X-Content-Type-Options: nosniff"));
    EXPECT_EQ(testing::body_of(a), "<p>ui</p>");
}

TEST_F(StaticFiles, PathsAndTypes) {
    finish_onboarding();
    struct Case {
        const char* path;
        const char* status;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"/app/./css/app.css", "200", "text/css; charset=utf-8", "body{}"},
        {"/app//css/app.css", "200", "text/css; charset=utf-8", "body{}"},
        {"/app/logo.PNG", "200", "application/octet-stream", "png"},
        {"/app/../secret.txt", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>"},
        {"/app/css/../../secret.txt", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>"},
        {"/app/%2e%2e/secret.txt", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>"},
        {"/app/sub/", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>"},
        {"/app/missing.js", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>"},
        {"/", "200", "text/html; charset=utf-8", "<p>dist</p>"},
        {"/site/", "404", "text/html; charset=utf-8", "<h1>404 Not Found</h1>"},  // nothing built yet
    };
    for (const auto& c : cases) {
        const std::string a = get(c.path);
        EXPECT_EQ(testing::status_line(a).substr(9, 3), c.status) << c.path;
        EXPECT_TRUE(testing::has_header(a, std::string("Content-Type: ") + c.type)) << c.path;
        EXPECT_EQ(testing::body_of(a), c.body) << c.path;
    }
}

TEST_F(StaticFiles, ForeignHostAndClientModeSeeOnlyTheApp) {
    finish_onboarding();
    EXPECT_EQ(get("/", "192.168.1.5:5318"), kRedirectPanel);
    EXPECT_EQ(testing::body_of(get("/app/", "192.168.1.5:5318")), "<p>ui</p>");
    setenv("ZEVO_CLIENT_MODE", "1", 1);
    EXPECT_EQ(get("/"), kRedirectPanel);
    EXPECT_EQ(testing::body_of(get("/app/css/app.css")), "body{}");
}

TEST_F(StaticFiles, SitePreviewIsSandboxed) {
    write(root / "site/index.html", "<p>site</p>");
    write(root / "site/etc/passwd", "not the real one");
    set_served_site_dir((root / "site").string());
    const std::string a = get("/site/");
    EXPECT_EQ(testing::body_of(a), "<p>site</p>");
    const auto csp = a.find("Content-Security-Policy: ");
    ASSERT_NE(csp, std::string::npos);
    const std::string policy = a.substr(csp, a.find("\r\n", csp) - csp);
    EXPECT_NE(policy.find("; sandbox allow-scripts"), std::string::npos);
    EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos);
    // Leading slashes after the prefix are removed: looked up inside the site folder.
    EXPECT_EQ(testing::body_of(get("/site//etc/passwd")), "not the real one");
    // The web UI is not sandboxed.
    finish_onboarding();
    EXPECT_EQ(get("/app/").find("sandbox"), std::string::npos);
}

TEST(SafeRelPath, Cases) {
    EXPECT_EQ(safe_rel_path(" /a/./b "), fs::path("a/b"));
    EXPECT_EQ(safe_rel_path("\\x"), fs::path("x"));
    EXPECT_EQ(safe_rel_path("//"), std::nullopt);
    EXPECT_EQ(safe_rel_path("./."), std::nullopt);
    EXPECT_EQ(safe_rel_path("a/../b"), std::nullopt);
    EXPECT_EQ(safe_rel_path("%2e%2e"), fs::path("%2e%2e"));
}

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
