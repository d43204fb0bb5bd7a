// Ollama and the model hub against a fake server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.hpp"
#include "models/model_fetcher.hpp"
#include "models/ollama.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

using namespace zevo::models;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
namespace fs = std::filesystem;

namespace {
// Scoped setting: the variable is removed when the object leaves scope, so one test's fake server
// address does not reach the next test. An earlier value is not put back, and the name pointer is
// kept rather than copied, so pass a string literal.
struct EnvVar {
    const char* name;
    EnvVar(const char* n, const std::string& value) : name(n) { setenv(n, value.c_str(), 1); }
    ~EnvVar() { unsetenv(name); }
};
}  // namespace

// Queued answers are used up one per request, so each enqueue is paired with exactly one fetch.
// Keep the pairs in order when adding a case.
TEST(OllamaHttp, FetchModels) {
    FakeHttpServer server;
    EnvVar base("OLLAMA_BASE_URL", server.url());
    using Names = std::vector<std::string>;
    // The second entry has no size and is still listed: the name alone is enough.
    server.enqueue(FakeAnswer::json(R"({"models":[{"name":"a","size":1},{"name":"b"}]})"));
    EXPECT_EQ(ollama_fetch_models(), Names({"a", "b"}));
    EXPECT_EQ(server.requests().back().target, "/api/tags");
    server.enqueue(FakeAnswer::json(R"({"models":[{"name":"x"}]})", 500));  // the body decides, not the status
    EXPECT_EQ(ollama_fetch_models(), Names({"x"}));
    // An entry without "name" gives an empty list, even though the reply is valid JSON with status
    // 200.
    server.enqueue(FakeAnswer::json(R"({"models":[{"model":"a"}]})"));
    EXPECT_TRUE(ollama_fetch_models().empty());
    server.enqueue(FakeAnswer::text("<html>not found</html>", 404, "text/html"));
    EXPECT_TRUE(ollama_fetch_models().empty());
    server.enqueue(FakeAnswer{.drop = true});
    EXPECT_TRUE(ollama_fetch_models().empty());
    // The answer comes after 3000 ms but the caller allows 300 ms, so the fetch gives up and
    // returns an empty list instead of raising an error.
    server.enqueue(FakeAnswer{.delay = std::chrono::milliseconds(3000)});
    EXPECT_TRUE(ollama_fetch_models(std::chrono::milliseconds(300)).empty());
}

TEST(OllamaHttp, TrailingSlashGivesDoubleSlash) {
    FakeHttpServer server;
    // The base address ends in a slash and is used unchanged, so appending "/api/tags" gives
    // "//api/tags".
    EnvVar base("OLLAMA_BASE_URL", server.url("/"));
    server.enqueue(FakeAnswer::json(R"({"models":[]})"));
    (void)ollama_fetch_models();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "//api/tags");
}

TEST(HubHttp, DownloadStreamsChecksAndRenames) {
    zevo::testing::TempHome home;
    FakeHttpServer server;
    // 5 MiB plus 17 bytes is 5,242,897, so the body does not end on a round block size and a lost
    // tail would show in the comparison.
    std::string body(5 * 1024 * 1024 + 17, 'x');
    server.on("GET", "/f.gguf", FakeAnswer::text(body));
    server.on("GET", "/moved.gguf", FakeAnswer::redirect("/f.gguf"));
    // The body ends when the connection closes and no length is announced, which is why the total
    // and the percentage stay 0 after this download.
    server.on("GET", "/noclen", FakeAnswer{.body = "abc", .framing = FakeAnswer::Framing::UntilClose});
    // The connection drops after 1000 of the 5,242,897 body bytes.
    server.on("GET", "/cut", FakeAnswer{.body = body, .drop_after_body_bytes = 1000});
    server.on("GET", "/missing", FakeAnswer::text("nope", 404));
    fs::path dest = home.path() / "out.gguf";

    ASSERT_TRUE(download_with_progress(server.url("/moved.gguf"), dest, std::nullopt));
    EXPECT_EQ(zevo::base::read_file(dest).value(), body);
    EXPECT_FALSE(fs::exists(home.path() / "out.partial"));
    EXPECT_EQ(current_status().total_bytes, body.size());
    EXPECT_EQ(current_status().progress_pct, 100u);
    // Request 0 is the one for /moved.gguf, before the redirect is followed.
    EXPECT_EQ(server.requests()[0].header("user-agent"), std::optional<std::string>("ZEVO-OS/8.0 (model-fetcher)"));

    // Digest: upper-case expected digest matches; a mismatch removes the temporary file, the old file stays.
    const std::string abc_sha = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    fs::path small = home.path() / "small.bin";
    ASSERT_TRUE(download_with_progress(server.url("/noclen"), small, abc_sha));
    EXPECT_EQ(current_status().total_bytes, 0u);
    EXPECT_EQ(current_status().progress_pct, 0u);
    // dest already holds the large body from the first download. That makes the later read
    // meaningful: the new bytes must pass the digest check before they replace it.
    auto bad = download_with_progress(server.url("/noclen"), dest, std::string(64, '0'));
    EXPECT_EQ(bad.error(), "SHA256 doğrulama başarısız: beklenen " + std::string(64, '0') + ", alınan " +
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(zevo::base::read_file(dest).value(), body);
    EXPECT_FALSE(fs::exists(home.path() / "out.partial"));

    auto cut = download_with_progress(server.url("/cut"), dest, std::nullopt);
    EXPECT_FALSE(cut);
    EXPECT_EQ(zevo::base::read_file(dest).value(), body);

    auto missing = download_with_progress(server.url("/missing"), dest, std::nullopt);
    EXPECT_EQ(missing.error(), "HTTP 404 Not Found - " + server.url("/missing"));
}

// The tokenizer is served but the model file is not, so the run fails halfway. The failure must
// reach both the returned error and the shared status, and the running flag must be cleared or a
// later download could not start.
TEST(HubHttp, EnsureDownloadFailsOn404AndReleasesTheFlag) {
    zevo::testing::TempHome home;
    FakeHttpServer server;
    EnvVar hub("ZEVO_MODEL_HUB_URL", server.url());
    server.on("GET", "/Qwen/Qwen2.5-1.5B-Instruct/resolve/main/tokenizer.json", FakeAnswer::text("{}"));
    auto r = ensure_qwen_downloaded();
    ASSERT_FALSE(r);
    std::string url = server.url("/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf");
    EXPECT_EQ(r.error(), "HTTP 404 Not Found - " + url);
    auto st = current_status();
    EXPECT_EQ(st.state, "failed");
    EXPECT_EQ(st.current_file, "qwen2.5-1.5b-instruct-q4_k_m.gguf");
    EXPECT_EQ(st.error, std::optional<std::string>(r.error()));
    EXPECT_EQ(QWEN_DOWNLOAD_PROGRESS.load(), 0u);
    EXPECT_FALSE(DOWNLOADING.load());
    // The file that did arrive is kept after the failure.
    EXPECT_TRUE(fs::exists(model_dir() / "tokenizer.json"));

    // Files that arrive but are too small never make the status "ready".
    server.on("GET", "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/*", FakeAnswer::text("GGUF"));
    // The 4-byte model and the 2-byte tokenizer are far below the sizes that count as ready, so
    // two successful transfers still end in "failed" and no version file is written.
    r = ensure_qwen_downloaded();
    ASSERT_FALSE(r);
    EXPECT_EQ(current_status().state, "failed");
    EXPECT_FALSE(fs::exists(version_file_path()));
    EXPECT_FALSE(DOWNLOADING.load());
}
