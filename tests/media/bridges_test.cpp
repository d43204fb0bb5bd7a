/*
 * These tests drive the music search, the spoken greeting and the image and video generators
 * against a local HTTP server, small shell scripts and a temporary home folder. A test puts its
 * scripts, pages and environment values in place, calls the media function, and then reads back
 * what the other side recorded: the server's request list, a script's log or the generated file.
 * The generator tests share a fixture that lays out the engine folder in a fresh home. Steps
 * within a test build on each other, since later ones replace a script or add a model to what
 * earlier ones left.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "media/generators.hpp"
#include "media/greeting.hpp"
#include "media/music.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::media {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakePrograms;
using testing::ScopedEnv;
using testing::TempHome;


// An id is the eleven bytes after the first "/watch?v=", so "&list=1" is cut off and the six bytes
// of "Ab3_dE" are too few. In the third row the first candidate holds spaces, and the good link
// after it is not tried.
TEST(Music, VideoIdOfTheFirstCandidateOnly) {
    struct Case {
        std::string page;
        std::optional<std::string> id;
    } cases[] = {
        {"x /watch?v=Ab3_dE-9xYz&list=1", "Ab3_dE-9xYz"},
        {"x /watch?v=Ab3_dE", std::nullopt},
        {"/watch?v=bad id here! /watch?v=Ab3_dE-9xYz", std::nullopt},
        {"/watch?v=Ab3%dE-9xYz", std::nullopt},
        {"/watch?v=Ab3=dE-9xYz", std::nullopt},
        {"/watch?v=Ab3_dE-9xY\xc3\xa7", std::nullopt},  // the eleventh byte starts a character
        {"/watch?v=Ab3_dE-9x\xc3\xa7z", "Ab3_dE-9x\xc3\xa7"},  // a whole letter ends exactly at the eleventh byte
        {"no link", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(first_video_id(c.page), c.id) << c.page;
}

// Covers the three ways a search ends: a link found in the results page gives the watch address,
// while an oversized page and a late answer both fall back to the address of the results page
// itself.
TEST(Music, SearchOpensTheWatchPageOrTheResults) {
    FakeHttpServer site;
    site.on("GET", "/results", FakeAnswer::text("<a href=\"/watch?v=Ab3_dE-9xYz\">"));
    ScopedEnv base("ZEVO_VIDEO_SITE_URL", site.url());
    // The "&" has to become %26, or the site would take " jazz" for a second parameter. Blanks
    // become "+".
    EXPECT_EQ(results_url("lo-fi & jazz"), site.url() + "/results?search_query=lo-fi+%26+jazz");
    EXPECT_EQ(youtube_url_for("lo-fi & jazz", std::chrono::seconds(4)), site.url() + "/watch?v=Ab3_dE-9xYz");
    // One request shows that results_url only builds a string and that the watch page itself is
    // not fetched.
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].query_param("search_query"), "lo-fi & jazz");

    // A page over 5 MiB is not read, even with a link at its start.
    site.on("GET", "/results", FakeAnswer::text("/watch?v=Ab3_dE-9xYz" + std::string(5u << 20, ' ')));
    // The 20 bytes of the link plus 5,242,880 blanks put the body just over the limit.
    EXPECT_EQ(youtube_url_for("a", std::chrono::seconds(4)), site.url() + "/results?search_query=a");

    // A site that never answers: the results page, within the limit.
    site.on("GET", "/results", [](const testing::FakeRequest&) {
        // The delay must stay longer than the two-second bound checked below; otherwise a search
        // that waited for the answer would pass too.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return FakeAnswer::text("/watch?v=Ab3_dE-9xYz");
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(youtube_url_for("a", std::chrono::milliseconds(500)), site.url() + "/results?search_query=a");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Only the first address may reach the opener. The others are a file address, a program path, a
// desktop entry name and text shaped like an option.
TEST(Music, OnlyWebAddressesAreOpened) {
    FakePrograms fakes;
    fakes.isolate();
    fakes.add_recording("xdg-open");
    EXPECT_TRUE(open_media_url("https://example.org/v?x=1"));
    for (const char* bad : {"file:///etc/passwd", "/usr/bin/xterm", "app.desktop", "-e sh"}) {
        auto st = open_media_url(bad);
        ASSERT_FALSE(st) << bad;
        EXPECT_EQ(st.error().rfind("Failed to open browser: ", 0), 0u) << st.error();
    }
    // The opener's log may appear after open_media_url has returned, so this waits up to 50 times
    // 20 ms, one second, for it.
    for (int i = 0; i < 50 && fakes.calls("xdg-open").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The whole log is compared, so a refused address that had reached the opener by now would
    // show up here as well.
    EXPECT_EQ(fakes.calls("xdg-open"), "https://example.org/v?x=1\n--\n");
}

TEST(Music, OverLongWordsNameTheirCauseAndReachNoSite) {
    FakeHttpServer site;
    site.on("GET", "/results", FakeAnswer::text("<a href=\"/watch?v=Ab3_dE-9xYz\">"));
    ScopedEnv base("ZEVO_VIDEO_SITE_URL", site.url());
    // A thousand plain letters stay a thousand bytes when encoded, well under the cap.
    EXPECT_TRUE(check_music_query(std::string(1000, 'a')));
    // "ş" is two bytes, six once encoded: 1,400 of them are 2,800 bytes of
    // text but over the cap as an address.
    const std::string wide = [] {
        std::string s;
        for (int i = 0; i < 1400; ++i) s += "ş";
        return s;
    }();
    // The first text is too long as typed. The second is refused only if the encoded form is
    // measured: 1,400 times 6 is 8,400 bytes, over 8,192.
    for (const std::string& words : {std::string(300000, 'a'), wide}) {
        auto st = play_youtube_music(words);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(),
                  "Failed to open browser: the search text is too long (its address would be over 8192 bytes)");
    }
    // No request arrived, so the length is checked before the search starts.
    EXPECT_TRUE(site.requests().empty());
}

// The voice is looked up in the table the script prints. A match passes the voice's file with -v,
// and no match leaves -v out. The script's 0.3 second sleep keeps the first greeting running while
// the second call is made.
TEST(Greeting, InstalledVoiceFirstElseTheDefault) {
    TempHome home;
    FakePrograms fakes;
    fakes.isolate();
    // Lists one voice, records every other call and speaks for a moment.
    fakes.add("espeak-ng",
              "if [ \"$1\" = --voices ]; then printf 'Pty Language Age/Gender VoiceName File\\n 5 tr --/M Turkish "
              "trk/tr\\n'; exit 0; fi\n"
              "echo \"$@\" >> \"$(dirname \"$0\")/said.log\"; sleep 0.3\n");
    const auto said = [&] { return base::read_file(fakes.bin() / "said.log").value_or(""); };
    // Waits at most two seconds for speech to end. A greeting started while another still runs is
    // dropped, so the next part of the test needs this too.
    const auto wait_quiet = [&] {
        for (int i = 0; i < 100 && is_speaking(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    {
        ScopedEnv voice("ZEVO_TTS_VOICE", "turkish");
        play_formal_greeting();
        EXPECT_TRUE(is_speaking());
        play_formal_greeting();  // one at a time
        wait_quiet();
        EXPECT_EQ(said(), std::string("-v trk/tr ") + kGreeting + "\n");  // the installed voice's file
    }
    // The script appends to its log, so the first greeting's line would otherwise still be there
    // in the comparison below.
    fs::remove(fakes.bin() / "said.log");
    ScopedEnv voice("ZEVO_TTS_VOICE", "Yelda");
    play_formal_greeting();
    wait_quiet();
    EXPECT_EQ(said(), std::string(kGreeting) + "\n");
    EXPECT_FALSE(is_speaking());
}

// Gives each test its own home with the zevo-engine folder the generators look in, so models and
// scripts from one test are not seen by the next.
class Generators : public ::testing::Test {
protected:
    fs::path engine() const { return home.path() / "zevo-engine"; }
    // Calling this again replaces the script, which lets a test change the engine's behaviour
    // midway. The stream is a temporary, so the text is flushed and the file closed before the
    // script can be run.
    void add_sd(const std::string& body) {
        fs::create_directories(engine() / "sd.cpp" / "build" / "bin");
        const fs::path sd = engine() / "sd.cpp" / "build" / "bin" / "sd";
        std::ofstream(sd) << "#!/bin/sh\n" << body;
        fs::permissions(sd, fs::perms::owner_all);
    }
    void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    TempHome home;
};

// Image steps are held to 1..60 and video steps to 1..30; values inside the range pass unchanged.
TEST_F(Generators, StepClamps) {
    EXPECT_EQ(image::clamp_steps(0), 1u);
    EXPECT_EQ(image::clamp_steps(28), 28u);
    EXPECT_EQ(image::clamp_steps(500), 60u);
    EXPECT_EQ(video::clamp_steps(0), 1u);
    EXPECT_EQ(video::clamp_steps(4), 4u);
    EXPECT_EQ(video::clamp_steps(100), 30u);
}

TEST_F(Generators, LocalImageModelNames) {
    const fs::path models = engine() / "models";
    EXPECT_FALSE(image::model_path());
    // Each file meets only half of the condition: the first has the wrong extension, the second
    // the right extension but no image model name.
    for (const char* name : {"flux1-dev.safetensors", "llama-3.gguf"}) touch(models / name);
    EXPECT_FALSE(image::model_path());
    touch(models / "photo-sdxl.gguf");
    touch(models / "Flux1-Dev-Q4.GGUF");
    EXPECT_EQ(image::model_path(), models / "Flux1-Dev-Q4.GGUF");  // first by name
    fs::create_directories(models / "a-sd-folder.gguf");
    EXPECT_EQ(image::model_path(), models / "Flux1-Dev-Q4.GGUF");  // folders do not count
}

// Walks one engine through its states: program without model, a working run, a failing program, a
// program that writes nothing, and a prompt that is too long.
TEST_F(Generators, ImageRuns) {
    add_sd("");
    auto info = image::info();
    EXPECT_TRUE(info.binary);
    EXPECT_FALSE(info.available);
    EXPECT_EQ(to_json(info).dump(),
              R"j({"available":false,"binary":true,"engine":"stable-diffusion.cpp (ombral)","model":null,"note":"sd ikilisi (~/zevo-engine/sd.cpp) + difüzyon GGUF gerekir. Yoksa dürüstçe 'motor yok'."})j");
    EXPECT_EQ(image::generate_blocking("a cat", 28).error(),
              "Görsel difüzyon modeli yok (image-* shard tamamlanmadı / yerel sd modeli yok).");
    // The refusal comes before the output folder is made.
    EXPECT_FALSE(fs::exists(home.zevo_dir() / "generated"));

    touch(engine() / "models" / "sd-turbo.gguf");
    // Writes the prompt and steps it got into the output file.
    add_sd("while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\";; -p) p=\"$2\";; --steps) s=\"$2\";; esac; shift; "
           "done\nprintf '%s|%s' \"$p\" \"$s\" > \"$out\"\n");
    // The prompt starts like an option and holds a semicolon and quotes. It has to arrive as one
    // argument, unchanged, and must not redirect the output.
    auto first = image::generate_blocking("-o /tmp/elsewhere; a \"cat\"", 500);
    auto second = image::generate_blocking("dog", 0);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), home.zevo_dir() / "generated");
    EXPECT_EQ(base::read_file(*first).value(), "-o /tmp/elsewhere; a \"cat\"|60");
    EXPECT_EQ(base::read_file(*second).value(), "dog|1");

    add_sd("printf '%0400d' 0 >&2; exit 2\n");
    // The script prints 400 zeros to its error stream; the message keeps the first 300.
    EXPECT_EQ(image::generate_blocking("x", 1).error(), "sd hata: " + std::string(300, '0'));
    add_sd("exit 0\n");
    // Exit status 0 is not enough: without an output file the run still counts as failed.
    EXPECT_EQ(image::generate_blocking("x", 1).error(), "sd çıktı dosyası üretmedi");
    // One character over the limit. The script in place would give the missing-output error, so
    // this message shows the length is checked first.
    EXPECT_EQ(image::generate_blocking(std::string(8001, 'a'), 1).error(), "İstem çok uzun (en çok 8000 karakter)");
}

TEST_F(Generators, VideoModelFolderAndRun) {
    const fs::path script = engine() / "video" / "infer_video.sh";
    touch(script);
    EXPECT_EQ(video::generate_blocking("x", 4).error(),
              "Video modeli yok (video-* shard tamamlanmadı / yerel video modeli yok).");
    fs::create_directories(engine() / "video" / "models");
    // An empty models folder does not count as a model; the file added next makes it one.
    EXPECT_FALSE(video::model_path());
    touch(engine() / "video" / "models" / "wan.bin");
    auto info = video::info();
    EXPECT_TRUE(info.available);
    // The model is reported by its folder's name, not by the file inside it.
    EXPECT_EQ(info.model, "models");
    // Written without an interpreter line or execute permission, so it has to be handed to a
    // shell. It takes its arguments by position: prompt, steps, output path.
    std::ofstream(script) << "printf '%s|%s' \"$1\" \"$2\" > \"$3\"\n";
    auto out = video::generate_blocking("a boat", 100);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->filename().string().rfind("vid_", 0), 0u);
    EXPECT_EQ(base::read_file(*out).value(), "a boat|30");
}

TEST_F(Generators, GeneratorsThatRefuseToOverwriteWriteTheirOutput) {
    // Like a script ending in a plain `ffmpeg … "$3"`: an existing output file is an error.
    const std::string refuse = "[ -e \"$out\" ] && { echo \"File '$out' already exists. Exiting.\" >&2; exit 1; }\n";
    touch(engine() / "models" / "sd-turbo.gguf");
    add_sd("while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\";; -p) p=\"$2\";; esac; shift; done\n" + refuse +
           "printf '%s' \"$p\" > \"$out\"\n");
    touch(engine() / "video" / "models" / "wan.bin");
    std::ofstream(engine() / "video" / "infer_video.sh") << "out=\"$3\"\n" << refuse << "printf '%s' \"$1\" > \"$out\"\n";
    // Both generators share one signature, so the same checks run through a function pointer.
    const struct {
        const char* name;
        Result<fs::path> (*generate)(std::string_view, std::uint32_t);
    } cases[] = {{"image", image::generate_blocking}, {"video", video::generate_blocking}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two in one millisecond still get a name each.
        auto first = c.generate("bir kedi", 4);
        auto second = c.generate("bir köpek", 4);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(second) << second.error();
        EXPECT_NE(*first, *second);
        EXPECT_EQ(base::read_file(*first).value(), "bir kedi");
        EXPECT_EQ(base::read_file(*second).value(), "bir köpek");
    }
    // A generator that fails leaves no file of the node's behind.
    add_sd("exit 3\n");
    // Counted after the successful runs above, so the comparison below sees only what the failing
    // run adds.
    const auto before = std::distance(fs::directory_iterator(home.zevo_dir() / "generated"), {});
    // The script wrote nothing to its error stream, so nothing follows the prefix.
    EXPECT_EQ(image::generate_blocking("x", 1).error(), "sd hata: ");
    EXPECT_EQ(std::distance(fs::directory_iterator(home.zevo_dir() / "generated"), {}), before);
}

// Kept outside the fixture, which would supply a home. Without one there is no folder to search,
// and video reports a missing engine rather than a missing model.
TEST(GeneratorsHome, NoHomeMeansNoEngine) {
    testing::WithoutHome none;
    EXPECT_FALSE(image::sd_bin());
    EXPECT_FALSE(image::info().binary);
    EXPECT_EQ(video::generate_blocking("x", 1).error(),
              "Video motoru kurulu değil (~/zevo-engine/video/infer_video.sh).");
}

}  // namespace
}  // namespace zevo::media
