/*
 * Turns a recording held in memory into text, and reports which engine is in use. A recording is
 * checked by size and leading bytes, waits for a gate slot, is written to a scratch folder and
 * converted by ffmpeg, and then goes to the engine that the environment and the installed Whisper
 * parts select. Only the Whisper branch produces words here; the web branch answers with an empty
 * string. The program and model lookups run again on each request, so a newly installed model or a
 * changed PATH file counts without a restart.
 */
#include "media/stt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "models/text.hpp"
#include "media/scratch.hpp"

namespace zevo::media {

namespace {

// Order is preference: resolve_whisper_model takes the first name that exists, so with both
// ggml-base.bin and ggml-large-v3.bin in the folder the large one is used.
constexpr const char* kModelNames[] = {"ggml-large-v3.bin", "ggml-large-v3-turbo.bin", "ggml-medium.bin",
                                       "ggml-small.bin",    "ggml-base.bin",           "ggml-base.en.bin",
                                       "ggml-tiny.bin"};
constexpr std::chrono::seconds kFfmpegLimit{60};
constexpr std::chrono::seconds kGateWait{30};

#ifdef __APPLE__
constexpr bool kIsMacos = true;
#else
constexpr bool kIsMacos = false;
#endif

// Also accepts char values below zero, which std::isspace does not, so the bytes of UTF-8 letters
// can be passed in.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Uses the error_code overload, so a missing or unreadable path gives false instead of an
// exception. Links are followed: a link to a model file counts as a file.
bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The regular-file test is needed because folders usually carry the execute bit too and would pass
// access() alone.
bool is_executable_file(const fs::path& p) { return is_plain_file(p) && ::access(p.c_str(), X_OK) == 0; }


std::chrono::seconds whisper_limit() {
    if (auto v = env::get("ZEVO_WHISPER_TIMEOUT_SECS")) {
        try {
            // stol throws on text without a leading number and on overflow, and both end in the
            // 300 s default, as do zero and negative values. Trailing text is ignored: "90s" gives
            // 90.
            const long n = std::stol(*v);
            if (n > 0) return std::chrono::seconds(n);
        } catch (...) {
        }
    }
    return std::chrono::seconds(300);
}

// One gate for the whole process, built on first use. The busy message in transcribe_audio says
// that two recordings are being processed, so change it together with this number.
Gate& transcription_gate() {
    static Gate gate(2);
    return gate;
}

}  // namespace

// These words are the same ones select_engine_from accepts, so a reported engine can be used as a
// setting.
std::string_view engine_name(SttEngine engine) {
    switch (engine) {
        case SttEngine::Whisper: return "whisper";
        case SttEngine::Apple: return "apple";
        case SttEngine::Web: return "web";
    }
    return "web";
}

// Each key is written even when there is no value: a missing program or model becomes JSON null.
nlohmann::ordered_json to_json(const SttStatus& s) {
    nlohmann::ordered_json j;
    j["engine"] = s.engine;
    j["whisper_available"] = s.whisper_available;
    j["whisper_binary"] = s.whisper_binary ? nlohmann::ordered_json(*s.whisper_binary) : nullptr;
    j["whisper_model"] = s.whisper_model ? nlohmann::ordered_json(*s.whisper_model) : nullptr;
    j["is_macos"] = s.is_macos;
    j["note"] = s.note;
    return j;
}

// Picks the engine from plain arguments without touching the environment. The fallback order is
// Whisper when ready, then Apple on macOS, then web. An explicit "whisper" wins even when its
// parts are missing, and transcribe_whisper then reports which part is absent. For example, "
// WHISPER " is trimmed and lowered to "whisper", while an unknown word gives the fallback.
SttEngine select_engine_from(const std::optional<std::string>& override_text, bool whisper_ready, bool is_macos) {
    const SttEngine fallback = whisper_ready ? SttEngine::Whisper : is_macos ? SttEngine::Apple : SttEngine::Web;
    if (!override_text || !base::is_valid_utf8(*override_text)) return fallback;
    std::string choice = trim(*override_text);
    std::transform(choice.begin(), choice.end(), choice.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (choice == "whisper") return SttEngine::Whisper;
    // The macOS recogniser exists only there; elsewhere the choice keeps the
    // engine that really runs.
    if (choice == "apple") return is_macos ? SttEngine::Apple : fallback;
    if (choice == "web") return SttEngine::Web;
    return fallback;
}

SttEngine select_engine() {
    // Whisper needs both parts; a program without a model, or the reverse, does not count as
    // ready.
    const bool ready = resolve_whisper_binary() && resolve_whisper_model();
    return select_engine_from(env::get("ZEVO_STT_ENGINE"), ready, kIsMacos);
}

std::optional<fs::path> find_in_path(std::string_view name) {
    auto path = env::get("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        const auto colon = rest.find(':');
        // Without a further colon, substr(0, npos) yields the whole remainder, so the last folder
        // is tried before the loop ends. The views point into `path`, which must stay alive during
        // the loop.
        const std::string_view dir = rest.substr(0, colon);
        // Empty entries are skipped rather than read as the current folder: "/a::/b" tries /a and
        // then /b.
        if (!dir.empty()) {
            fs::path candidate = fs::path(std::string(dir)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// A ZEVO_WHISPER_BIN that is not an executable file is passed over silently and the PATH search
// goes on. The names form the outer loop, so whisper-cli in the last PATH folder beats whisper in
// the first.
std::optional<fs::path> resolve_whisper_binary() {
    if (auto bin = env::get("ZEVO_WHISPER_BIN"); bin && is_executable_file(*bin)) return fs::path(*bin);
    for (const char* name : {"whisper-cli", "whisper", "whisper.cpp", "main"})
        if (auto found = find_in_path(name)) return found;
    return std::nullopt;
}

// As with the program, an override that names no regular file falls through to the search. Without
// a home folder the search is relative to the current directory.
std::optional<fs::path> resolve_whisper_model() {
    if (auto model = env::get("ZEVO_WHISPER_MODEL"); model && is_plain_file(*model)) return fs::path(*model);
    std::string home = base::home_dir();
    if (home.empty()) home = ".";
    const fs::path folder = fs::path(home) / ".zevo" / "models";
    for (const char* name : kModelNames)
        if (is_plain_file(folder / name)) return folder / name;
    return std::nullopt;
}

// -of takes the output path without its extension, and -otxt makes Whisper add ".txt";
// transcribe_whisper rebuilds that same name to read the result. -nt leaves out the timestamps,
// which would otherwise end up in the transcript.
std::vector<std::string> build_whisper_args(const std::string& model, const std::string& wav,
                                            const std::string& out_base, const std::string& lang) {
    return {"-m", model, "-f", wav, "-l", lang, "-otxt", "-of", out_base, "-nt"};
}

// Joins the non-blank lines with single spaces: " Merhaba \n\n dünya\n" becomes "Merhaba dünya".
// Blank input gives an empty string.
std::string parse_whisper_txt(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line = trim(text.substr(start, end - start));
        if (!line.empty()) {
            if (!out.empty()) out += ' ';
            out += line;
        }
        // After the last line `end` equals the text size, so this steps past it and ends the loop.
        start = end + 1;
    }
    return trim(out);
}

Result<std::string> transcribe_whisper(const fs::path& wav, const fs::path& work_dir) {
    auto bin = resolve_whisper_binary();
    if (!bin) return Result<std::string>::fail("whisper binary not found on PATH");
    auto model = resolve_whisper_model();
    if (!model) return Result<std::string>::fail("whisper model not found in ~/.zevo/models");
    const std::string lang = env::get("ZEVO_WHISPER_LANG").value_or("auto");
    const fs::path out_base = work_dir / "whisper_out";
    base::ProcessSpec spec;
    spec.argv = {bin->string()};
    for (auto& a : build_whisper_args(model->string(), wav.string(), out_base.string(), lang))
        spec.argv.push_back(std::move(a));
    spec.cwd = work_dir;
    spec.timeout = whisper_limit();
    auto run = base::run_process(spec);
    if (!run) return Result<std::string>::fail("whisper spawn error: " + run.error());
    // Tested before success() so that a run stopped by the limit gets its own message instead of
    // whatever was on its error stream.
    if (run->timed_out)
        return Result<std::string>::fail("whisper failed: time limit of " + std::to_string(spec.timeout.count() / 1000) +
                                         " s reached");
    if (!run->success())
        return Result<std::string>::fail("whisper failed: " + models::first_chars(base::utf8_lossy(run->err), 300));
    // += appends to the file name itself; / would look for a file ".txt" inside a folder
    // "whisper_out".
    fs::path txt = out_base;
    txt += ".txt";
    auto written = base::read_file(txt);
    // Standard output is used only when the text file can't be read or isn't valid UTF-8. A
    // readable but blank file counts as an answer, so silence gives an empty transcript and no
    // error.
    if (written && base::is_valid_utf8(written.value())) return parse_whisper_txt(written.value());
    return parse_whisper_txt(base::utf8_lossy(run->out));
}

SttStatus stt_status() {
    SttStatus s;
    const auto bin = resolve_whisper_binary();
    const auto model = resolve_whisper_model();
    // Uses the lookups made above instead of calling select_engine, so the engine and the reported
    // paths come from the same search.
    const SttEngine engine = select_engine_from(env::get("ZEVO_STT_ENGINE"), bin && model, kIsMacos);
    s.engine = std::string(engine_name(engine));
    // A path may hold any bytes, while the JSON library by default throws on invalid UTF-8 when
    // the status is written out.
    if (bin) s.whisper_binary = base::utf8_lossy(bin->string());
    if (model) s.whisper_model = base::utf8_lossy(model->string());
    s.is_macos = kIsMacos;
    s.whisper_available = bin && model;
    if (s.whisper_available) {
        s.note = "Whisper aktif (yerel, offline).";
    } else {
        // Without Whisper's parts a chosen Whisper falls back to the macOS
        // recogniser there; elsewhere no engine of this node can transcribe.
        const char* phrase = engine == SttEngine::Whisper
                                 ? (kIsMacos ? "Whisper seçili ama bileşenler eksik"
                                             : "Whisper seçili ama bileşenler eksik; bu makinede ses yazıya dökülemez")
                             : engine == SttEngine::Apple ? "şu an macOS Apple Speech (yerel) kullanılıyor"
                                                          : "şu an tarayıcı Web Speech API'ye düşülüyor";
        s.note = std::string("Whisper kurulu değil — ") + phrase +
                 ". Etkinleştirmek için: (1) whisper.cpp'nin whisper-cli programını derleyip PATH'e ekleyin (ya da "
                 "ZEVO_WHISPER_BIN ile yolunu verin), (2) bir ggml modeli indirip ~/.zevo/models/ggml-base.bin olarak "
                 "koyun. Sonra otomatik Whisper'a geçer.";
    }
    return s;
}

// The result is passed to ffmpeg as its -f input format, so a new entry must be a demuxer name
// that ffmpeg knows.
std::optional<std::string> sniff_container(std::string_view b) {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
    };
    if (starts("RIFF") && starts("WAVE", 8)) return "wav";
    if (starts("OggS")) return "ogg";
    if (starts("\x1A\x45\xDF\xA3")) return "matroska";
    if (starts("ftyp", 4)) return "mov";
    if (starts("fLaC")) return "flac";
    if (starts("ID3")) return "mp3";
    // An MP3 without an ID3 tag starts directly with a frame header, whose first 11 bits are set:
    // for FF FB, FB & E0 is E0. The unsigned casts matter, since a signed char FF would compare as
    // -1.
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0)
        return "mp3";
    return std::nullopt;
}

namespace {

// ffmpeg reads only the one file of the recording (no playlists reaching
// other local files) and writes 16 kHz mono WAV.
Status convert_to_wav(const fs::path& in, const std::string& format, const fs::path& out) {
    auto ffmpeg = base::find_program("ffmpeg");
    if (!ffmpeg) return Status::fail("ffmpeg bulunamadı: ses dönüştürülemedi (ffmpeg paketini kurun)");
    base::ProcessSpec spec;
    // ffmpeg applies options to the file that follows them. The first -f therefore fixes how the
    // input is read, while -t, -ar, -ac and the second -f shape the output.
    spec.argv = {ffmpeg->string(), "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file",
                 "-f", format, "-i", in.string(), "-t", std::to_string(kMaxAudioSeconds), "-ar", "16000", "-ac", "1",
                 "-f", "wav", out.string()};
    spec.timeout = kFfmpegLimit;
    auto run = base::run_process(spec);
    if (!run) return Status::fail("ffmpeg bulunamadı: ses dönüştürülemedi (ffmpeg paketini kurun)");
    // A clean exit alone is not enough: the output file must exist too, because the next step
    // opens it.
    if (!run->success() || !is_plain_file(out)) {
        const std::string why = run->timed_out ? "süre sınırı aşıldı" : models::first_chars(base::utf8_lossy(run->err), 300);
        return Status::fail("Ses dönüştürülemedi (ffmpeg başarısız: " + why + ")");
    }
    return {};
}

}  // namespace

// Size and format are checked first, so a recording that will be refused takes no gate slot and
// writes nothing to disk.
Result<std::string> transcribe_audio(std::string_view recording) {
    if (recording.size() > kMaxRecordingBytes) return Result<std::string>::fail("Kayıt çok büyük (en çok 25 MiB)");
    auto format = sniff_container(recording);
    if (!format) return Result<std::string>::fail("Desteklenmeyen ses biçimi");
    // The pass lives until the function returns, so one slot covers both the conversion and the
    // transcription. A caller waits at most kGateWait for it.
    Gate::Pass pass(transcription_gate(), kGateWait);
    if (!pass) return Result<std::string>::fail("Ses tanıma meşgul: iki kayıt işleniyor, biraz sonra yeniden deneyin");
    auto dir = ScratchDir::create("zevo-stt");
    if (!dir) return Result<std::string>::fail("Temp file error: " + dir.error());
    const fs::path in = dir->file("audio_in.bin");
    const fs::path wav = dir->file("audio.wav");
    if (auto st = write_new_file(in, recording); !st) return Result<std::string>::fail("Write error: " + st.error());
    // Conversion comes before the engine choice, so a recording that ffmpeg can't read is an error
    // with the web engine as well.
    if (auto st = convert_to_wav(in, *format, wav); !st) return Result<std::string>::fail(st.error());
    switch (select_engine()) {
        case SttEngine::Web: return std::string();
        case SttEngine::Apple:
            return Result<std::string>::fail("Apple Speech yalnız macOS'ta var; ZEVO_STT_ENGINE=whisper ya da web seçin");
        case SttEngine::Whisper: {
            auto text = transcribe_whisper(wav, dir->path());
            if (!text) log::warn("[STT] Whisper başarısız (" + text.error() + ")");
            return text;
        }
    }
    return std::string();
}

}  // namespace zevo::media
