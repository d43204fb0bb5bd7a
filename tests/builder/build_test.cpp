// The builder's text helpers, its directives and the generation call
// without an engine.
#include <gtest/gtest.h>

#include "builder/build.hpp"
#include "builder/prompts.hpp"
#include "http/response.hpp"
#include "models/zevo_engine.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

// Counts braces only outside strings and steps over escapes, so "}" or an escaped quote inside a
// value does not end the object. Closing braces before the first "{" are skipped. In the
// unbalanced case the depth runs 1, 2, 1, 2, 1 and never reaches 0, so the result is nullopt; the
// search does not start again at a later brace.
TEST(BuildText, ExtractJsonFindsTheFirstBalancedObject) {
    const struct {
        const char* text;
        std::optional<std::string> object;
    } cases[] = {
        {R"(Here is the plan: {"a":"}","b":{"c":1}} thanks)", R"({"a":"}","b":{"c":1}})"},
        {R"(x {"a":"q\"}{"} y)", R"({"a":"q\"}{"})"},
        {R"({"a":"\\"} tail})", R"({"a":"\\"})"},
        {R"({"open": {"never": 1} and later {"b":2})", std::nullopt},
        {"no braces here", std::nullopt},
        {"}} {}", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_json(c.text), c.object) << c.text;
}

// Fences are removed only when the trimmed text begins with one; after "intro" they stay. A
// missing closing fence is tolerated. Otherwise the cut is at the last fence: in the case with two
// more fences, "a ``` b" is kept and the trailing " c" goes.
TEST(BuildText, StripCodeFences) {
    const struct {
        const char* text;
        const char* out;
    } cases[] = {
        {"```html\n<p>a</p>\n<p>b</p>\n```", "<p>a</p>\n<p>b</p>"},
        {"  \n```\nbody\n```\n  ", "body"},
        {"```js\nlet a = 1;\n", "let a = 1;"},
        {"intro\n```js\nx\n```\n", "intro\n```js\nx\n```"},
        {"```", ""},
        {"```css", "css"},  // no line feed: nothing taken as the language line
        {"```x\na ``` b ``` c", "a ``` b"},
        {"  plain text \n", "plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_code_fences(c.text), c.out) << c.text;
}

TEST(BuildText, DesignDirectiveByExtension) {
    // Both settings are cleared so that the built-in hosts appear, which the size below also
    // depends on.
    zevo::testing::ScopedEnv cdn("ZEVO_CSS_CDN_URL", std::nullopt);
    zevo::testing::ScopedEnv photos("ZEVO_PHOTO_PLACEHOLDER_URL", std::nullopt);
    const std::string html = html_directive();
    // The size is in UTF-8 bytes, so the long dash counts as three. It catches edits in the
    // stretches that the searches below do not cover.
    EXPECT_EQ(html.size(), 1929u);
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(html.rfind("\nDESIGN REQUIREMENTS (MANDATORY — follow EXACTLY;", 0), 0u);
    EXPECT_NE(html.find("<script src=\"https://cdn.tailwindcss.com\"></script> AND a Google Font"), std::string::npos);
    EXPECT_NE(html.find("via https://picsum.photos/seed/<word>/800/600 (or CSS"), std::string::npos);
    EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 11);
    EXPECT_TRUE(html.ends_with("shadows, responsive."));
    EXPECT_EQ(kCssDirective.size(), 203u);
    EXPECT_EQ(kCssDirective.rfind("\nDESIGN: cohesive palette", 0), 0u);

    // The extension is compared without regard to case, and .ejs templates count as HTML.
    // "styles.scss" gets nothing, and neither does "html", which is a bare name without an
    // extension.
    const struct {
        const char* path;
        std::string directive;
    } cases[] = {
        {"INDEX.HTML", html}, {"about.htm", html},   {"views/home.ejs", html},
        {"css/Site.CSS", std::string(kCssDirective)}, {"app.js", ""}, {"styles.scss", ""}, {"html", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(design_directive(c.path), c.directive) << c.path;
}

TEST(BuildText, HostsAreSettingsAndThePageNamesThem) {
    zevo::testing::ScopedEnv cdn("ZEVO_CSS_CDN_URL", "http://127.0.0.1:9/tw.js");
    // The trailing slash is deliberate: the directive must join it to "seed/" without doubling the
    // slash.
    zevo::testing::ScopedEnv photos("ZEVO_PHOTO_PLACEHOLDER_URL", "http://127.0.0.1:9/photos/");
    const std::string html = html_directive();
    EXPECT_NE(html.find("<script src=\"http://127.0.0.1:9/tw.js\"></script>"), std::string::npos);
    EXPECT_NE(html.find("via http://127.0.0.1:9/photos/seed/<word>/800/600"), std::string::npos);
    // The pages' policy allows the same CDN, by origin.
    const std::string policy = http::content_security_policy();
    // Only scheme, host and port reach the policy; the path "/tw.js" is dropped. Both sides have
    // to follow the same setting, or the browser would block the script the page was told to load.
    EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' http://127.0.0.1:9;"), std::string::npos) << policy;
}

// German and Turkish requests are recognised by their text. The English one gets a phrase telling
// the model to follow the request's own language, not the name "English".
TEST(BuildText, LangName) {
    const struct {
        const char* request;
        const char* name;
    } cases[] = {
        {"Erstelle mir bitte eine Webseite für meine Bäckerei und das Café", "German (Deutsch)"},
        {"Bana bir kafe için web sitesi yap lütfen", "Turkish (Türkçe)"},
        {"build me a site for my bakery", "the SAME language the user wrote the request in"},
    };
    for (const auto& c : cases) EXPECT_EQ(lang_name(c.request), c.name) << c.request;
}

// The result is sorted and free of duplicates, with query and fragment cut off, so "?q=1" leaves
// an empty string that callers must expect. Addresses with a scheme, "//" hosts, bare fragments
// and blank values are skipped. The attribute counts on any tag, data-src included, and an
// unclosed quote yields nothing. "../up.css" is still listed: keeping paths inside the project is
// left to the healing step. One literal uses the R"x( form because void(0)" would end a plain raw
// string.
TEST(BuildText, LocalReferencesOfAPage) {
    const struct {
        const char* page;
        std::vector<std::string> refs;
    } cases[] = {
        {R"(<link href="css/style.css"><script src="js/app.js?v=2"></script><img src='img/a.png#x'>)",
         {"css/style.css", "img/a.png", "js/app.js"}},
        {R"(<a href="https://x.org/a.js"><a href="//cdn/x.js"><a href="#top"><a href="MAILTO:a@b">)"
         R"x(<a href="tel:1"><img src="data:image/png;base64,AA"><a href="JavaScript:void(0)"><a href=" ">)x",
         {}},
        {R"(<img data-src=" lazy.js "><a href="?q=1"><a href="../up.css"><a href="a.js"><b src="a.js">)",
         {"", "../up.css", "a.js", "lazy.js"}},
        {R"(<script src="never-closed.js)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_local_refs(c.page), c.refs) << c.page;
}

TEST(BuildText, FixPromptsAreExact) {
    // The size guards the body of the prompt, and the ending pins the reply format the model is
    // told to use.
    EXPECT_EQ(prompts::kFixSelectSystem.size(), 222u);
    EXPECT_TRUE(prompts::kFixSelectSystem.ends_with(R"(Output ONLY JSON: {"files":["path",...]}. No prose.)"));
    EXPECT_EQ(prompts::kFixEditSystem.size(), 318u);
    EXPECT_TRUE(prompts::kFixEditSystem.ends_with("Use the USER'S LANGUAGE for visible text."));
}

// The gate opens when the body lists a model with a name. The HTTP status plays no part: a 500
// with a valid list opens it, while the 503 page fails because its body is not such a list.
TEST(BuildGate, AsksTheLocalOllamaServerForAnInstalledModel) {
    zevo::testing::TempHome home;  // no self-hosted engine: the gate does not look at it
    zevo::testing::FakeHttpServer ollama;
    zevo::testing::ScopedEnv url("OLLAMA_BASE_URL", ollama.url());
    using zevo::testing::FakeAnswer;
    const struct {
        const char* name;
        FakeAnswer answer;
        bool open;
    } cases[] = {
        {"one installed model", FakeAnswer::json(R"({"models":[{"name":"llama3:8b","size":1}],"x":2})"), true},
        {"the status is not checked", FakeAnswer::json(R"({"models":[{"name":"a"}]})", 500), true},
        {"an empty list", FakeAnswer::json(R"({"models":[]})"), false},
        {"an error page", FakeAnswer::text("<html>busy</html>", 503), false},
        {"a model without a name", FakeAnswer::json(R"({"models":[{"size":1}]})"), false},
        {"a dropped connection", FakeAnswer{.drop = true}, false},
    };
    for (const auto& c : cases) {
        // One answer is queued per case, so each call must send exactly one request. A retry would
        // take the next case's answer, and the request count below would no longer match.
        ollama.enqueue(c.answer);
        EXPECT_EQ(resolve_build_model(), c.open) << c.name;
    }
    for (const auto& r : ollama.requests()) EXPECT_EQ(r.method + " " + r.target, "GET /api/tags");
    EXPECT_EQ(ollama.request_count(), std::size(cases));
    ollama.stop();
    // A refused connection counts as no model, just like an empty list.
    EXPECT_FALSE(resolve_build_model());  // nobody listening
    // The generations go to the engine, which is missing here.
    EXPECT_EQ(ollama_raw("sys", "user", 0).error(), models::NO_MODEL_NOTICE);
}

}  // namespace
}  // namespace zevo::builder
