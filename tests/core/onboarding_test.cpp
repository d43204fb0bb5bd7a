/*
 * Runs the first-run setup wizard against a local HTTP server and a temporary home, then checks
 * the files that record its completion and the consent to share. The wizard keeps working after
 * run_onboarding_setup returns, so tests poll the shared setup state through wait_done before
 * judging the steps. That state and the engine address in the environment belong to the whole
 * process, and the fixture clears both after each test.
 */
#include "core/onboarding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace zevo::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeHttpServer;

class Onboarding : public ::testing::Test {
protected:
    void SetUp() override { reset_setup_state_for_tests(); }
    void TearDown() override {
        unsetenv("OLLAMA_BASE_URL");
        reset_setup_state_for_tests();
    }
    std::string status_of(const SetupState& s, const std::string& key) {
        // Joins status and detail so that one comparison covers both. An unknown key gives an
        // empty string, which fails the callers' checks instead of stopping the test.
        for (const auto& st : s.steps)
            if (st.key == key) return st.status + ": " + st.detail;
        return "";
    }
    SetupState wait_done() {
        // Waits at most about 10 seconds, 400 rounds of 25 ms. On a timeout it records a failure
        // and returns an empty state, since a fatal assertion cannot be used in a function that
        // returns a value.
        for (int i = 0; i < 400; ++i) {
            auto s = setup_state();
            if (s && s->done) return *s;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "wizard did not finish";
        return {};
    }
    testing::TempHome home;
};

TEST_F(Onboarding, FullRunWithEngineModelsAndShards) {
    FakeHttpServer ollama;
    ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"llama3"},{"name":"gemma3:1b"}]})"));
    setenv("OLLAMA_BASE_URL", ollama.url().c_str(), 1);
    fs::create_directories(home.path() / "Desktop");
    const fs::path shards = home.zevo_dir() / "shards";
    // Three files in a and two in b give the 5 shards expected below. The loose file beside the
    // folders is not counted, or the total would be 6.
    for (auto [dir, n] : {std::pair{"a", 3}, std::pair{"b", 2}}) {
        fs::create_directories(shards / dir);
        for (int i = 0; i < n; ++i) std::ofstream(shards / dir / std::to_string(i)) << "x";
    }
    std::ofstream(shards / "loose.bin") << "x";

    EXPECT_TRUE(first_run());
    run_onboarding_setup();
    auto s = wait_done();
    EXPECT_EQ(status_of(s, "system"), "done: System ready.");
    EXPECT_EQ(status_of(s, "ollama"), "done: Engine is running.");
    EXPECT_EQ(status_of(s, "base"), "done: Local fallback ready (a model is already installed).");
    EXPECT_EQ(status_of(s, "collective"),
              "done: Holding 5 model shard(s) on disk. Distributed inference engine still being proven.");
    EXPECT_EQ(status_of(s, "finalize"), "done: Ready.");
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(s.current, "Ready! Opening your panel…");
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(first_run());
    EXPECT_EQ(base::read_file(onboarding_marker_path()).value(), "1");
    EXPECT_EQ(base::read_file(home.path() / "Desktop" / "ZEVO-OS.webloc").value(), webloc_text());
    EXPECT_EQ(to_json(s).dump().rfind(R"({"running":false,"done":true,"percent":100,"current":)", 0), 0u);
}

TEST_F(Onboarding, NoEngineNoDesktopAndRestart) {
    FakeHttpServer closed;
    // The address is taken before the server stops, which leaves a local port where nothing
    // answers.
    const std::string url = closed.url();
    closed.stop();
    setenv("OLLAMA_BASE_URL", url.c_str(), 1);

    run_onboarding_setup();
    run_onboarding_setup();  // a second start while running changes nothing
    auto s = wait_done();
    EXPECT_EQ(status_of(s, "ollama").rfind("error: Ollama not found. Please install Ollama (", 0), 0u);
    EXPECT_EQ(status_of(s, "base").rfind("info: Skipped", 0), 0u);
    EXPECT_EQ(status_of(s, "collective").rfind("info: No shards yet", 0), 0u);
    // The wizard puts its link on an existing desktop but does not create the folder.
    EXPECT_FALSE(fs::exists(home.path() / "Desktop"));
    // A failed engine step does not hold back the marker: the run still counts as the first one
    // done.
    EXPECT_FALSE(first_run());

    // A start after a finished run resets the steps and runs again.
    run_onboarding_setup();
    auto restarted = setup_state();
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(restarted->running);
    EXPECT_FALSE(restarted->done);
    // Lets the second run end before the fixture resets the state and the temporary home goes away
    // under it.
    wait_done();
}

TEST_F(Onboarding, BaseModelNames) {
    struct Case {
        const char* models;
        const char* status;
    } cases[] = {
        {R"({"models":[{"name":"qwen3"}]})", "done"},
        {R"({"models":[{"name":"Qwen3"}]})", "info"},
        {R"({"models":[]})", "info"},
    };
    for (const auto& c : cases) {
        // The server lives for one round, so wait_done must return before the round ends. Each
        // round restarts the wizard without a reset, relying on a finished run being allowed to
        // start again.
        FakeHttpServer ollama;
        ollama.on("GET", "/api/tags", FakeAnswer::json(c.models));
        setenv("OLLAMA_BASE_URL", ollama.url().c_str(), 1);
        run_onboarding_setup();
        auto s = wait_done();
        // Both expected words have four letters, so the first four characters are the whole
        // status. Model names are matched by case: qwen3 is found, Qwen3 is not.
        EXPECT_EQ(status_of(s, "base").substr(0, 4), c.status) << c.models;
    }
}

TEST(OnboardingFiles, WeblocBytesAndMarkerFallbacks) {
    EXPECT_EQ(webloc_text(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n\t<key>URL</key>\n\t<string>http://localhost:5318/app/</string>\n"
              "</dict>\n</plist>\n");

    testing::TempHome home;
    // A folder at the marker's path counts as present.
    fs::create_directories(home.zevo_dir() / ".onboarding_done");
    EXPECT_FALSE(first_run());
    EXPECT_FALSE(check_first_run());
    // Removes the whole data folder, not just the marker, so complete_onboarding has to create the
    // folder again before writing.
    fs::remove_all(home.zevo_dir());
    EXPECT_TRUE(check_first_run());
    ASSERT_TRUE(complete_onboarding().ok());
    EXPECT_FALSE(check_first_run());

    // Without HOME (or with an empty one) the marker is the account's, never in a shared folder.
    testing::WithoutHome no_home(fs::path("/account"));
    EXPECT_EQ(onboarding_marker_path(), fs::path("/account/.zevo/.onboarding_done"));
    // An empty HOME is treated like a missing one; used as it stands, it would put the marker
    // outside the account's folder.
    setenv("HOME", "", 1);
    EXPECT_EQ(onboarding_marker_path(), fs::path("/account/.zevo/.onboarding_done"));
}

// Consent to share is its own record: the first-run marker is not it, only a
// completion that carries the consent writes it, and nothing but a regular
// file under a set HOME counts.
TEST(OnboardingFiles, ConsentIsItsOwnRecord) {
    testing::TempHome home;
    ASSERT_TRUE(complete_onboarding().ok());
    EXPECT_FALSE(check_first_run());
    // Finishing the setup without the argument must leave no consent behind.
    EXPECT_FALSE(sharing_consent_given());
    ASSERT_TRUE(complete_onboarding(true).ok());
    EXPECT_TRUE(sharing_consent_given());
    EXPECT_EQ(base::read_file(sharing_consent_path()).value_or(""), "1");

    fs::remove(sharing_consent_path());
    // The link's target holds the same "1" as a real record, so a check that followed links would
    // accept it. The refusal must come from the kind of file, not its content.
    std::ofstream(home.path() / "elsewhere") << "1";
    fs::create_symlink(home.path() / "elsewhere", sharing_consent_path());
    EXPECT_FALSE(sharing_consent_given()) << "a link";
    fs::remove(sharing_consent_path());
    fs::create_directories(sharing_consent_path());
    EXPECT_FALSE(sharing_consent_given()) << "a folder";
    // An empty folder can be removed like a file. It has to go, or the record could not be written
    // at this path.
    fs::remove(sharing_consent_path());

    ASSERT_TRUE(record_sharing_consent());
    EXPECT_TRUE(sharing_consent_given());
    // No home at all (neither HOME nor the account's): no record anywhere.
    testing::WithoutHome no_home;
    // The record written above is still on disk, but without a home there is no place to look for
    // it, so consent counts as not given.
    EXPECT_FALSE(sharing_consent_given());
    EXPECT_EQ(record_sharing_consent().error(), "HOME ayarlı değil");
}

}  // namespace
}  // namespace zevo::core
