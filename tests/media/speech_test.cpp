/*
 * These tests cover both directions of speech: recordings to text and text to a WAV in base64. For
 * the first, real ffmpeg makes recordings, transcribe_audio recognises the container, converts the
 * sound and passes it to a scripted whisper-cli whose transcript reveals what it was given. For
 * the second, text is cleaned, a voice is matched to its file, and a synthesiser and a converter
 * produce the sound; most of these tests script both programs and read their logs. Tests that need
 * the real programs are skipped where those are not installed. Environment overrides last for a
 * scope, so the order of declarations decides which calls see them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "media/stt.hpp"
#include "media/tts.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::media {
namespace {

namespace fs = std::filesystem;
using testing::FakePrograms;
using testing::ScopedEnv;
using testing::TempHome;


// A missing file reads as empty text, so a comparison fails with a message instead of the test
// stopping on an error value.
std::string read(const fs::path& p) { return base::read_file(p).value_or(""); }

// A recording made by the real ffmpeg: `seconds` of a sine tone in a container.
std::string make_recording(const fs::path& dir, const std::string& name, const std::vector<std::string>& codec,
                           double seconds = 1.0) {
    base::ProcessSpec spec;
    // The lavfi source generates the tone, so no sample file is needed, and -nostdin keeps ffmpeg
    // from reading the terminal.
    spec.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                 "sine=frequency=440:duration=" + std::to_string(seconds)};
    // The codec options must stand between the input and the output name, because ffmpeg applies
    // options to the file that follows them. With an empty list it picks the codec from the file
    // extension.
    spec.argv.insert(spec.argv.end(), codec.begin(), codec.end());
    spec.argv.push_back((dir / name).string());
    auto run = base::run_process(spec);
    // The ASSERT macros cannot be used in a function that returns a value, so a failed run is
    // recorded here and the function carries on.
    EXPECT_TRUE(run && run->success()) << name << (run ? run->err : run.error());
    return read(dir / name);
}

// The override is trimmed and compared without regard to case. An explicit "whisper" is kept even
// when Whisper is not ready, while empty, unknown or non-UTF-8 text leaves the automatic choice,
// for example Web when nothing is installed off macOS.
TEST(SpeechToText, EngineChoice) {
    struct Case {
        std::optional<std::string> override_text;
        bool ready, macos;
        SttEngine expected;
    } cases[] = {
        {std::nullopt, true, false, SttEngine::Whisper},  {std::nullopt, false, false, SttEngine::Web},
        {std::nullopt, false, true, SttEngine::Apple},    {" Apple ", true, true, SttEngine::Apple},
        // The macOS recogniser is no choice elsewhere: the engine that runs stays.
        {" Apple ", true, false, SttEngine::Whisper},     {"apple", false, false, SttEngine::Web},
        {"WEB", true, false, SttEngine::Web},             {"whisper", false, false, SttEngine::Whisper},
        {"", true, false, SttEngine::Whisper},            {"siri", false, false, SttEngine::Web},
        {std::string("\xff"), false, false, SttEngine::Web},
    };
    for (const auto& c : cases)
        EXPECT_EQ(select_engine_from(c.override_text, c.ready, c.macos), c.expected) << c.override_text.value_or("-");
}

// An override that names a file which does not exist is passed over and the search goes on, for
// the program and for the model alike. Among programs, the name counts before the position on
// PATH.
TEST(SpeechToText, WhisperProgramAndModelLookup) {
    TempHome home;
    FakePrograms fakes;
    fakes.isolate();
    const fs::path other = testing::make_temp_dir();
    // "main" in a folder earlier on PATH still loses to whisper-cli.
    std::ofstream(other / "main") << "#!/bin/sh\n";
    fs::permissions(other / "main", fs::perms::owner_all);
    // Must follow isolate(), because it puts the new folder in front of the PATH in force at that
    // moment.
    ScopedEnv path("PATH", other.string() + ":" + std::getenv("PATH"));
    ScopedEnv bin("ZEVO_WHISPER_BIN", "/nonexistent/whisper");
    EXPECT_EQ(resolve_whisper_binary(), other / "main");
    auto cli = fakes.add_simple("whisper-cli", "");
    EXPECT_EQ(resolve_whisper_binary(), cli);
    // A file that cannot run is no candidate.
    fs::permissions(cli, fs::perms::owner_read | fs::perms::owner_write);
    // With its execute permission gone, whisper-cli is skipped and the search falls back to
    // "main".
    EXPECT_EQ(resolve_whisper_binary(), other / "main");

    ScopedEnv model("ZEVO_WHISPER_MODEL", "/nonexistent/model.bin");
    EXPECT_FALSE(resolve_whisper_model());
    fs::create_directories(home.zevo_dir() / "models");
    std::ofstream(home.zevo_dir() / "models" / "ggml-base.bin") << "x";
    std::ofstream(home.zevo_dir() / "models" / "ggml-large-v3.bin") << "x";
    // Both models are present, and the larger one is preferred.
    EXPECT_EQ(resolve_whisper_model(), home.zevo_dir() / "models" / "ggml-large-v3.bin");
    fs::remove_all(other);
}

// Lines are trimmed, blank ones dropped and the rest joined by one space, so a transcript spread
// over several lines becomes a single line.
TEST(SpeechToText, WhisperTextParsing) {
    EXPECT_EQ(parse_whisper_txt("Merhaba\n\n   dünya  \r\n"), "Merhaba dünya");
    EXPECT_EQ(parse_whisper_txt(""), "");
    // The path after -of has no extension, because whisper-cli adds ".txt" itself; -nt leaves out
    // the timestamps.
    EXPECT_EQ(build_whisper_args("m.bin", "a.wav", "/o/out", "auto"),
              (std::vector<std::string>{"-m", "m.bin", "-f", "a.wav", "-l", "auto", "-otxt", "-of", "/o/out", "-nt"}));
}

// Rows with zero bytes before the part that matters give their length, since a plain literal would
// end at the first zero. "RIFF" alone is not enough without "WAVE" at byte 8, and "ftyp" is looked
// for after a four-byte size. A playlist names other files instead of holding sound, so it gets no
// format.
TEST(SpeechToText, ContainerIsNamedFromTheLeadingBytes) {
    struct Case {
        std::string bytes;
        std::optional<std::string> format;
    } cases[] = {
        {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "wav"},
        {"OggS\0\x02", "ogg"},
        {"\x1A\x45\xDF\xA3\x01", "matroska"},
        {std::string("\0\0\0\x20" "ftypM4A ", 12), "mov"},
        {"ID3\x04", "mp3"},
        {"\xFF\xFB\x90", "mp3"},
        {"fLaC\0", "flac"},
        {"#EXTM3U\nfile:///etc/passwd\n", std::nullopt},
        {"", std::nullopt},
        {"RIFF", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_container(c.bytes), c.format) << c.bytes;
}

// A whisper-cli that writes, as its transcript, the size of the WAV it got
// and copies that WAV beside itself for the test to look at.
std::string fake_whisper_script(const fs::path& keep) {
    // The count goes on a padded line of its own so that the transcript clean-up is exercised too:
    // for a 100-byte WAV the file holds "bytes", then " 100 ", which is read back as "bytes 100".
    return "wav=''; out=''\n"
           "while [ $# -gt 0 ]; do case \"$1\" in -f) wav=\"$2\"; shift;; -of) out=\"$2\"; shift;; esac; shift; done\n"
           "cp \"$wav\" " + testing::sh_quote(keep.string()) + "\n"
           "printf 'bytes\\n %s \\n' $(wc -c < \"$wav\") > \"$out.txt\"\n";
}

// Runs the intake with the real ffmpeg and a scripted whisper-cli. The working space is a private
// folder, so a test can check afterwards that nothing was left in it.
class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        // Looked up before isolate() changes the program path. A skip here leaves out the test
        // body, but TearDown still runs; the folders it removes were already made with the fixture
        // object.
        if (!base::find_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed (scripts/install-deps.sh)";
        fakes.isolate();
        fs::create_directories(home.zevo_dir() / "models");
        // The scripted whisper-cli does not load a model, so the file only has to exist under a
        // name the lookup accepts.
        std::ofstream(home.zevo_dir() / "models" / "ggml-tiny.bin") << "model";
        // A runtime directory is expected to be open to its owner alone, so all other permissions
        // are removed.
        fs::permissions(runtime, fs::perms::owner_all);
        fakes.add("whisper-cli", fake_whisper_script(work / "last.wav"));
    }
    void TearDown() override {
        fs::remove_all(work);
        fs::remove_all(runtime);
    }
    TempHome home;
    FakePrograms fakes;
    fs::path work = testing::make_temp_dir();
    fs::path runtime = testing::make_temp_dir();
    // Members are initialised in the order they are declared, so this has to stay below the folder
    // whose path it uses.
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.string()};
    // Clears any engine choice from the environment the tests were started in, so the automatic
    // choice applies unless a test sets its own.
    ScopedEnv engine{"ZEVO_STT_ENGINE", std::nullopt};
};

// Each container goes through recognition and conversion, and the WAV that whisper-cli received is
// then examined, not just the returned text.
TEST_F(Intake, RecordingsOfEveryContainerBecomeSixteenKilohertzMono) {
    struct Case {
        std::string name;
        std::vector<std::string> codec;
    } cases[] = {
        {"a.wav", {}},
        {"a.ogg", {"-c:a", "libopus"}},
        {"a.webm", {"-c:a", "libopus"}},
        {"a.m4a", {"-c:a", "aac"}},
        {"a.mp3", {"-c:a", "libmp3lame"}},
    };
    for (const auto& c : cases) {
        const std::string bytes = make_recording(work, c.name, c.codec);
        auto text = transcribe_audio(bytes);
        ASSERT_TRUE(text) << c.name << ": " << text.error();
        // The prefix comes from the script, which shows that the text is the transcript of the
        // converted file.
        EXPECT_EQ(text->rfind("bytes ", 0), 0u) << *text;
        const std::string wav = read(work / "last.wav");
        // The usual WAV header takes 44 bytes, so the fixed offsets read below lie inside the
        // file.
        ASSERT_GE(wav.size(), 44u) << c.name;
        // Joins the three low bytes, least significant first: 16000 is stored as 0x80, 0x3E, 0x00.
        // Without the cast to unsigned char, 0x80 could be widened as a negative number and spoil
        // the result.
        const auto u32 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16;
        };
        EXPECT_EQ(wav[22], 1) << c.name;           // channels
        EXPECT_EQ(u32(24), 16000u) << c.name;      // sample rate
        EXPECT_TRUE(wav_has_samples(wav)) << c.name;
    }
    // Nothing of ours stays behind in the working space.
    EXPECT_TRUE(fs::is_empty(runtime));
}

// Each refusal happens at a different stage, and the messages tell them apart: unknown container,
// too many bytes, or a failed conversion.
TEST_F(Intake, RefusedRecordings) {
    EXPECT_EQ(transcribe_audio("").error(), "Desteklenmeyen ses biçimi");
    EXPECT_EQ(transcribe_audio("#EXTM3U\n" + (work / "a.wav").string() + "\n").error(), "Desteklenmeyen ses biçimi");
    // These bytes match no known container either, so getting the size message shows that the size
    // is checked first.
    EXPECT_EQ(transcribe_audio(std::string(26u << 20, 'x')).error(), "Kayıt çok büyük (en çok 25 MiB)");
    // A WAV header with nothing ffmpeg can read is a conversion error, for the web engine too.
    ScopedEnv web("ZEVO_STT_ENGINE", "web");
    // "RIFF" and "WAVE" are in the right places, so the container check passes and only ffmpeg
    // finds that there is no sound to read.
    auto broken = transcribe_audio(std::string("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("Ses dönüştürülemedi (ffmpeg başarısız", 0), 0u) << broken.error();
}

TEST_F(Intake, EnginesAndWhisperOutcomes) {
    const std::string wav = make_recording(work, "b.wav", {});
    {
        ScopedEnv web("ZEVO_STT_ENGINE", "web");
        // The fallback "x" separates success with empty text, which is what the web engine gives,
        // from an error.
        EXPECT_EQ(transcribe_audio(wav).value_or("x"), "");
    }
    {
        // The macOS recogniser exists only there: elsewhere the choice keeps
        // the engine that runs without one.
        const auto unchosen = transcribe_audio(wav);
        ScopedEnv apple("ZEVO_STT_ENGINE", "apple");
        const auto with_apple = transcribe_audio(wav);
        ASSERT_TRUE(unchosen && with_apple);
        EXPECT_EQ(*with_apple, *unchosen);
    }
    // This script writes no transcript file, so the text is taken from its standard output
    // instead.
    fakes.add("whisper-cli", "echo 'from stdout'\n");
    EXPECT_EQ(transcribe_audio(wav).value_or(""), "from stdout");
    // As with the image engine, 400 characters on the error stream are cut to 300 in the message.
    fakes.add("whisper-cli", "printf '%0400d' 0 >&2; exit 1\n");
    auto failed = transcribe_audio(wav);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "whisper failed: " + std::string(300, '0'));
    fakes.add("whisper-cli", "sleep 30\n");
    // Declared only now, so the one-second limit applies to the sleeping script and not to the
    // runs above.
    ScopedEnv limit("ZEVO_WHISPER_TIMEOUT_SECS", "1");
    auto slow = transcribe_audio(wav);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().rfind("whisper failed: time limit", 0), 0u) << slow.error();
}

// Two calls run at the same time and must neither mix up their files nor touch fixed names in
// /tmp.
TEST_F(Intake, CallsDoNotShareFilesAndLeaveSharedTmpAlone) {
    // Links planted at the fixed names a careless intake would use.
    const fs::path target = work / "victim.txt";
    std::ofstream(target) << "keep";
    std::vector<fs::path> planted;
    for (const char* name : {"/tmp/zevo_audio_in.bin", "/tmp/zevo_audio.wav", "/tmp/zevo_whisper_out.txt"}) {
        // Errors are ignored on purpose: a name that cannot be replaced on this machine is left
        // out of the list, and only links made here are checked and removed later.
        std::error_code ec;
        fs::remove(name, ec);
        fs::create_symlink(target, name, ec);
        if (!ec) planted.push_back(name);
    }
    // The lengths differ so that the WAV sizes, and with them the transcripts, must differ. If the
    // calls shared a file, both could report the same size.
    const std::string short_one = make_recording(work, "s.wav", {}, 0.5);
    const std::string long_one = make_recording(work, "l.wav", {}, 2.0);
    // The async policy starts each call on its own thread; the default policy could put one off
    // until get() and run them in turn.
    auto a = std::async(std::launch::async, [&] { return transcribe_audio(short_one); });
    auto b = std::async(std::launch::async, [&] { return transcribe_audio(long_one); });
    auto ta = a.get(), tb = b.get();
    ASSERT_TRUE(ta && tb);
    EXPECT_NE(*ta, *tb);
    // A write that followed one of the links would have changed this text.
    EXPECT_EQ(read(target), "keep");
    for (const auto& p : planted) {
        // The link itself must remain as well, so a call that replaced it with a regular file is
        // caught too.
        EXPECT_TRUE(fs::is_symlink(p));
        fs::remove(p);
    }
    EXPECT_TRUE(fs::is_empty(runtime));
}

// Rows without Whisper come first, because once a row installs the program and the model they stay
// for the rows after it.
TEST(SpeechToText, StatusNamesTheEngineThatRunsHere) {
    TempHome home;
    FakePrograms fakes;
    fakes.isolate();
    // On this (non-macOS) machine: the override, whether Whisper is installed,
    // then the engine and a part of the note the status must show.
    struct Case {
        std::optional<std::string> override_text;
        bool whisper;
        std::string engine, note;
    } cases[] = {
        {std::nullopt, false, "web", "şu an tarayıcı Web Speech API'ye düşülüyor"},
        {"apple", false, "web", "şu an tarayıcı Web Speech API'ye düşülüyor"},
        {"whisper", false, "whisper", "Whisper seçili ama bileşenler eksik; bu makinede ses yazıya dökülemez"},
        {"apple", true, "whisper", "Whisper aktif (yerel, offline)."},
        {"web", true, "web", "Whisper aktif (yerel, offline)."},
    };
    for (const auto& c : cases) {
        if (c.whisper) {
            fakes.add_simple("whisper-cli", "");
            fs::create_directories(home.zevo_dir() / "models");
            std::ofstream(home.zevo_dir() / "models" / "ggml-base.bin") << "x";
        }
        ScopedEnv engine("ZEVO_STT_ENGINE", c.override_text);
        const auto s = stt_status();
        EXPECT_EQ(s.engine, c.engine) << c.override_text.value_or("-") << " " << c.whisper;
        EXPECT_EQ(s.whisper_available, c.whisper);
        EXPECT_FALSE(s.is_macos);
        EXPECT_NE(s.note.find(c.note), std::string::npos) << s.note;
        // The note must not speak of the Apple engine here, even when the override asks for it.
        EXPECT_EQ(s.note.find("Apple"), std::string::npos) << s.note;
    }
    EXPECT_EQ(to_json(stt_status()).begin().key(), "engine");
}

// Markdown marks and emoji are removed, including flags and joiners, while underscores stay.
// Blanks at line ends go, but an empty line and the indentation after it are kept: "a  \n\n  b"
// becomes "a\n\n  b".
TEST(TextToSpeech, TextCleanUp) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"**Merhaba** 👋", "Merhaba"},
        {"# * ` 🎉🇹🇷✨➡️", ""},
        {"a  \n\n  b", "a\n\n  b"},
        {"snake_case\u200d stays", "snake_case stays"},
        {"  \r\nline\r\n", "line"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_tts_text(c.in), c.out) << c.in;
}

// A rate is a whole number that fits 32 bits, with blanks around it or a leading plus allowed;
// 4294967296 is one too large. The voice comes from the environment or the saved file, with
// "Turkish" as the default.
TEST(TextToSpeech, RateAndVoicePreferences) {
    TempHome home;
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint32_t> rate;
    } cases[] = {{"+200", 200}, {"-5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
                 {"4294967296", std::nullopt}, {"0", 0u}, {" 180 ", 180u}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        ScopedEnv rate("ZEVO_TTS_RATE", c.value);
        EXPECT_EQ(preferred_rate(), c.rate) << c.value.value_or("unset");
    }
    // Zero is accepted as a preference above and only raised to the lowest rate, 80, when the
    // arguments are built. The highest is 450.
    EXPECT_EQ(clamp_rate(0), 80u);
    EXPECT_EQ(clamp_rate(99999), 450u);
    EXPECT_EQ(build_espeak_args("Turkish", 0u, "/o.wav"),
              (std::vector<std::string>{"-v", "Turkish", "-s", "80", "-w", "/o.wav", "--stdin"}));

    // A value of blanks counts as not set. It therefore does not hide the voice saved in the file
    // below.
    ScopedEnv voice("ZEVO_TTS_VOICE", "   ");
    EXPECT_EQ(preferred_voice(), "Turkish");
    set_preferred_voice("  German ");
    EXPECT_EQ(read(tts_voice_file()), "German");
    EXPECT_EQ(preferred_voice(), "German");
    // An empty name clears the saved choice, which brings the default back.
    set_preferred_voice("");
    EXPECT_EQ(preferred_voice(), "Turkish");
    // A name becomes a command argument, so one that starts like an option, holds a semicolon or a
    // line break, or is empty is refused.
    for (const char* bad : {"-w /tmp/x", "a;b", "", "x\ny"}) EXPECT_FALSE(is_safe_voice_name(bad)) << bad;
    EXPECT_TRUE(is_safe_voice_name("English_(America)"));
}

TEST(TextToSpeech, VoiceListOfTheRealSynthesiser) {
    const std::string sample =
        "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
        " 5  af              --/M      Afrikaans          gmw/af\n"
        " 5  en-us           --/M      English_(America)  gmw/en-US            (en 10)\n"
        " 5  tr              --/M      Turkish            trk/tr\n";
    auto voices = parse_espeak_voice_list(sample);
    // Four lines give three voices, because the header line is not one.
    ASSERT_EQ(voices.size(), 3u);
    EXPECT_EQ(voices[1].name, "English_(America)");
    EXPECT_EQ(voices[1].locale, "en-us");
    const auto table = parse_espeak_voice_table(sample);
    // Case is ignored and a blank matches an underscore, so the spoken form of a name finds the
    // same file as the form in the table.
    EXPECT_EQ(find_voice_file(table, "english (AMERICA)"), "gmw/en-US");
    EXPECT_EQ(find_voice_file(table, "English_(America)"), "gmw/en-US");
    EXPECT_EQ(find_voice_file(table, "Yelda"), std::nullopt);
    // The skip comes after the parsing checks, so those run even where the synthesiser is not
    // installed.
    if (!base::find_program("espeak-ng")) GTEST_SKIP() << "espeak-ng is needed (scripts/install-deps.sh)";
    EXPECT_TRUE(voice_available("turkish"));
    EXPECT_FALSE(voice_available("Yelda"));
    // A voice the status calls available is one the synthesiser takes as
    // speech hands it over: the table shows names such as "English_(America)"
    // that the synthesiser itself does not know (a few of them checked here).
    int checked = 0;
    for (const auto& v : list_voices()) {
        // The counter goes up only for names with an underscore, so at most six of those are tried
        // and other names do not use up the allowance.
        if (v.name.find('_') == std::string::npos || ++checked > 6) continue;
        const auto file = installed_voice_file(v.name);
        ASSERT_TRUE(file) << v.name;
        base::ProcessSpec spec;
        // With -q the synthesiser processes the text without making a sound, so the exit status
        // alone tells whether it accepted the voice file.
        spec.argv = {"espeak-ng", "-v", *file, "-q", "a"};
        spec.timeout = std::chrono::seconds(60);
        const auto run = base::run_process(spec);
        EXPECT_TRUE(run && run->success()) << v.name << " as " << *file;
    }
}

// Runs the whole path with the real programs: the text is spoken, converted and returned as
// base64, and the scratch folder is examined at the end.
TEST(TextToSpeech, RealRenderingIsSixteenKilohertzAndOptionsAreSpoken) {
    if (!base::find_program("espeak-ng") || !base::find_program("ffmpeg"))
        GTEST_SKIP() << "espeak-ng and ffmpeg are needed (scripts/install-deps.sh)";
    TempHome home;
    const fs::path runtime = testing::make_temp_dir();
    fs::permissions(runtime, fs::perms::owner_all);
    ScopedEnv rt("XDG_RUNTIME_DIR", runtime.string());
    const fs::path probe = "/tmp/zevo-speech-option-probe.wav";
    std::error_code ec;
    // A file left by an earlier run would otherwise be mistaken for one written by this call.
    fs::remove(probe, ec);
    // The text looks like the option that names an output file. It has to be spoken, so sound
    // comes back and the probe file does not appear.
    auto b64 = speak_text("-w " + probe.string());
    EXPECT_FALSE(b64.empty());
    EXPECT_FALSE(fs::exists(probe));
    auto wav = base::base64_decode(speak_text("Merhaba, bugün hava çok güzel."));
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav_has_samples(*wav));
    // The low two bytes of the sample rate: 0x80 plus 0x3E times 256 is 128 + 15872, or 16000.
    EXPECT_EQ(static_cast<unsigned char>((*wav)[24]) | static_cast<unsigned char>((*wav)[25]) << 8, 16000);
    // Nothing is left after the clean-up, so there is nothing to speak and the answer is empty.
    EXPECT_EQ(speak_text("🎉 ** #"), "");
    // (the synthesiser's audio library keeps a "pulse" folder of its own there)
    for (const auto& e : fs::directory_iterator(runtime))
        if (e.path().filename() != "pulse") ADD_FAILURE() << "left behind: " << e.path();
    fs::remove_all(runtime);
}

// A synthesiser that lists two voices, refuses every -v that is not a voice
// file, records its arguments and writes a one-sample WAV; and a converter
// that copies its input, or leaves a partial file and fails when told to.
// Both get by without the system's PATH.
void add_fake_speech(FakePrograms& fakes) {
    // The folder is taken from $0 by the shell itself and cat is called by its full path, since
    // PATH may hold only these scripts. Each speaking call adds one line to args.log, which lets
    // the tests count attempts.
    fakes.add("espeak-ng",
              "if [ \"$1\" = --voices ]; then printf 'Pty Language Age/Gender VoiceName File\\n"
              " 5 en-us --/M English_(America) gmw/en-US\\n 5 qdb --/M Lang_Belta art/qdb\\n'; exit 0; fi\n"
              "echo \"$@\" >> \"${0%/*}/args.log\"\n"
              "v=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -v ] && v=\"$a\"; prev=\"$a\"; done\n"
              "case \"$v\" in ''|gmw/en-US|art/qdb) ;; *) exit 1;; esac\n"
              "out=''; while [ $# -gt 0 ]; do [ \"$1\" = -w ] && out=\"$2\"; shift; done\n"
              "/bin/cat > \"${0%/*}/stdin.log\"\n"
              "printf 'RIFF\\044\\000\\000\\000WAVEdata\\002\\000\\000\\000\\001\\000' > \"$out\"\n");
    // The loop stops at the last argument, which is the output path. A file named "broken" beside
    // the script switches it to failing.
    fakes.add("ffmpeg",
              "in=''; while [ $# -gt 1 ]; do [ \"$1\" = -i ] && in=\"$2\"; shift; done\n"
              "if [ -e \"${0%/*}/broken\" ]; then printf 'RIFF' > \"$1\"; exit 1; fi\n"
              "/bin/cp \"$in\" \"$1\"\n");
}

// The status and the speech must look a voice up in the same way: a name reported as available is
// passed as its file, and an unknown one is passed as given.
TEST(TextToSpeech, StatusAndSpeechAgreeOnTheVoice) {
    TempHome home;
    FakePrograms fakes;
    fakes.isolate();
    add_fake_speech(fakes);
    const struct {
        const char* voice;
        bool available;
        const char* passed;  // the -v speech hands the synthesiser
    } cases[] = {
        {"English_(America)", true, "-v gmw/en-US "},
        {"english (america)", true, "-v gmw/en-US "},
        {"Lang_Belta", true, "-v art/qdb "},
        {"Yelda", false, "-v Yelda "},  // tried as given, then without a voice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice);
        ScopedEnv voice("ZEVO_TTS_VOICE", c.voice);
        // Each row needs a fresh log, since the check below counts the lines of this row's
        // attempts.
        fs::remove(fakes.bin() / "args.log");
        EXPECT_EQ(tts_status().preferred_voice_available, c.available);
        EXPECT_FALSE(speak_text("Merhaba").empty());
        const std::string args = read(fakes.bin() / "args.log");
        EXPECT_EQ(args.rfind(c.passed, 0), 0u) << args;
        // An available voice is used at the first try.
        EXPECT_EQ(args.find('\n') + 1 == args.size(), c.available) << args;
    }
}

// The same text is spoken three times while the converter goes from working to failing to missing,
// so a change in the answer can come only from the converter.
TEST(TextToSpeech, WithoutAConvertedFileTheAnswerIsEmpty) {
    TempHome home;
    FakePrograms fakes;
    fakes.isolate(false);  // no system programs: only the fakes
    add_fake_speech(fakes);
    EXPECT_FALSE(speak_text("Merhaba").empty());
    std::ofstream(fakes.bin() / "broken") << "";
    // The failing converter has already written a partial file, which must not be returned as
    // sound.
    EXPECT_EQ(speak_text("Merhaba"), "");  // the conversion failed
    fakes.remove("ffmpeg");
    EXPECT_EQ(speak_text("Merhaba"), "");  // no converter
    EXPECT_NE(read(fakes.bin() / "args.log"), "");  // the synthesiser did run
}

// The synthesiser refuses an unknown voice, and speech then tries again without naming one, so the
// user still hears the text.
TEST(TextToSpeech, UnknownVoiceIsRetriedWithout) {
    TempHome home;
    FakePrograms fakes;
    fakes.isolate();
    add_fake_speech(fakes);
    // The scratch folder (and so the output path) under a name with "-v" in
    // it: only an argument that is "-v" itself names a voice.
    const fs::path runtime = testing::make_temp_dir("zevo-run-v");
    ScopedEnv rt("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv voice("ZEVO_TTS_VOICE", "Yelda");
    auto b64 = speak_text("Merhaba");
    EXPECT_FALSE(b64.empty());
    const std::string args = read(fakes.bin() / "args.log");
    EXPECT_EQ(args.rfind("-v Yelda ", 0), 0u) << args;
    // Drops the first attempt's line and compares whole words. A plain search for "-v" would also
    // match the folder name in the output path.
    std::istringstream retry(args.substr(args.find('\n') + 1));
    for (std::string word; retry >> word;) EXPECT_NE(word, "-v") << args;
    fs::remove_all(runtime);
    // The script exits on an unknown voice before it reads its input, so this text was delivered
    // to the retry.
    EXPECT_EQ(read(fakes.bin() / "stdin.log"), "Merhaba");
}

}  // namespace
}  // namespace zevo::media
