// Speech output and recording intake beside the same programs run directly.
//   speak_text of a 1,000-character Turkish text   vs  espeak-ng + ffmpeg on it
//   intake of a 60 s Ogg/Opus recording (a Whisper that answers at once)
//                                                   vs  ffmpeg converting it
// Median of 20 runs each. With --check the program fails when either ratio
// is above 1.15.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "media/stt.hpp"
#include "media/tts.hpp"

namespace fs = std::filesystem;
using namespace zevo;

namespace {

// An even count: median_ms takes index 10 of the sorted times, the upper of the two middle ones.
constexpr int kRuns = 20;
constexpr double kGoal = 1.15;

// Times each call on its own, so one slow run moves the sorted list by a place instead of raising
// the result as it would a mean.
double median_ms(const std::function<void()>& fn) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// True only if the program could be run and succeeded; the text goes to its standard input.
bool run(std::vector<std::string> argv, const std::string& stdin_data = "") {
    base::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.stdin_data = stdin_data;
    spec.timeout = std::chrono::seconds(120);
    auto r = base::run_process(spec);
    return r && r->success();
}

// Repeats one sentence and cuts at 1000 bytes, so both sides speak identical input.
std::string turkish_text() {
    const std::string sentence = "Bugün hava güzel, çocuklar bahçede oynuyor ve kuşlar şarkı söylüyor. ";
    std::string text;
    while (text.size() < 1000) text += sentence;
    return text.substr(0, 1000);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const bool check = argc > 1 && std::string(argv[1]) == "--check";
    // Exit code 2 means the tools are absent, which keeps it apart from 1 for a missed goal.
    if (!base::find_program("espeak-ng") || !base::find_program("ffmpeg")) {
        std::fprintf(stderr, "media_bench: espeak-ng and ffmpeg are needed (scripts/install-deps.sh)\n");
        return 2;
    }
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path work = fs::temp_directory_path() / ("zevo-media-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "bin");
    fs::create_directories(work / "home" / ".zevo" / "models");
    // This one-byte model and the script below take the place of a real Whisper, so the timing
    // holds the intake alone.
    std::ofstream(work / "home" / ".zevo" / "models" / "ggml-tiny.bin") << "m";
    {
        // The inner block closes the stream, so the script is fully written before anything starts
        // it. It walks its arguments and, for "-of X", writes "ok" to X.txt.
        std::ofstream w(work / "bin" / "whisper-cli");
        w << "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -of ] && echo ok > \"$2.txt\"; shift; done\n";
    }
    fs::permissions(work / "bin" / "whisper-cli", fs::perms::owner_all);
    setenv("HOME", (work / "home").c_str(), 1);
    // The work folder comes first, so its whisper-cli is found before an installed one, while
    // ffmpeg and espeak-ng are still found further on.
    setenv("PATH", ((work / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("ZEVO_STT_ENGINE", "whisper", 1);
    // A voice or rate set in the caller's shell would make the two sides speak differently.
    unsetenv("ZEVO_TTS_VOICE");
    unsetenv("ZEVO_TTS_RATE");

    const std::string text = turkish_text();
    const double ours_tts = median_ms([&] { (void)media::speak_text(text); });
    const double direct_tts = median_ms([&] {
        run({"espeak-ng", "-v", media::kDefaultVoice, "-w", (work / "raw.wav").string(), "--stdin"}, text);
        run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (work / "raw.wav").string(), "-ar", "16000", "-ac",
             "1", "-c:a", "pcm_s16le", (work / "out.wav").string()});
    });

    // Made once, outside the timed parts, and used by both sides.
    const fs::path ogg = work / "minute.ogg";
    run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=60", "-c:a",
         "libopus", ogg.string()});
    const std::string recording = base::read_file(ogg).value_or("");
    const double ours_stt = median_ms([&] { (void)media::transcribe_audio(recording); });
    const double direct_stt = median_ms([&] {
        run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", ogg.string(), "-ar", "16000", "-ac", "1", "-f",
             "wav", (work / "in.wav").string()});
    });
    fs::remove_all(work);

    // With 200 ms direct, 220 ms gives 1.10 and passes, 240 ms gives 1.20 and misses.
    const double r_tts = ours_tts / direct_tts, r_stt = ours_stt / direct_stt;
    std::printf("%-44s %10s %10s %8s %6s\n", "case (median of 20)", "ours ms", "direct ms", "ratio", "goal");
    std::printf("%-44s %10.1f %10.1f %8.2f %6.2f\n", "speak_text, 1,000 Turkish characters", ours_tts, direct_tts,
                r_tts, kGoal);
    std::printf("%-44s %10.1f %10.1f %8.2f %6.2f\n", "intake of a 60 s Ogg/Opus recording", ours_stt, direct_stt,
                r_stt, kGoal);
    // Without --check the ratios are only printed and the exit code stays 0.
    if (check && (r_tts > kGoal || r_stt > kGoal)) {
        std::printf("goal missed\n");
        return 1;
    }
    return 0;
}
