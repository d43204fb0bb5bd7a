/*
 * Turns an answer into base64 WAV audio, and manages the voice and rate that shape it. Text is
 * stripped of markup and pictographs, cut to a length limit and fed to espeak-ng, whose output
 * ffmpeg resamples before it is checked and encoded. Each failure on that path ends in an empty
 * string rather than an error. The preferences are read anew on each call, from the environment
 * and, for the voice, a file under the home folder. Voice lookup and the status report share one
 * name match, so both agree on what is installed.
 */
#include "media/tts.hpp"

#include <algorithm>
#include <chrono>

#include "base/base64.hpp"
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

constexpr std::chrono::seconds kRenderLimit{60};
constexpr std::chrono::seconds kGateWait{30};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Changes only A to Z and leaves the bytes of other letters alone, so the result doesn't depend on
// the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Decodes one UTF-8 character at i (input already valid); returns its code point.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and the masks below keep its payload bits. For "ü" (C3 BC)
    // the length is 2: C3 & 1F is 03, then (03 << 6) | 3C gives FC, and i moves on by 2.
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Markdown marks would be read aloud, and so would many symbols and emoji. The joiner 200D and the
// selectors FE00 to FE0F are invisible parts of emoji sequences; they must go too, or they stay
// behind when the picture is removed.
bool dropped(char32_t cp) {
    return cp == '#' || cp == '*' || cp == '`' || cp == 0x200D || (cp >= 0x2190 && cp <= 0x21FF) ||
           (cp >= 0x2300 && cp <= 0x23FF) || (cp >= 0x2600 && cp <= 0x27BF) || (cp >= 0x2B00 && cp <= 0x2BFF) ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1F000 && cp <= 0x1F0FF) || (cp >= 0x1F1E6 && cp <= 0x1F1FF) ||
           (cp >= 0x1F300 && cp <= 0x1FAFF);
}

// Shared by all speak_text calls in the process, and separate from the gate for transcription.
Gate& render_gate() {
    static Gate gate(2);
    return gate;
}


}  // namespace

nlohmann::ordered_json to_json(const VoiceInfo& v) {
    nlohmann::ordered_json j;
    j["name"] = v.name;
    j["locale"] = v.locale;
    return j;
}

nlohmann::ordered_json to_json(const TtsStatus& s) {
    nlohmann::ordered_json j;
    j["preferred_voice"] = s.preferred_voice;
    j["preferred_voice_available"] = s.preferred_voice_available;
    j["rate"] = s.rate ? nlohmann::ordered_json(*s.rate) : nullptr;
    j["voices"] = nlohmann::ordered_json::array();
    for (const auto& v : s.voices) j["voices"].push_back(to_json(v));
    j["is_macos"] = s.is_macos;
    return j;
}

fs::path tts_voice_file() { return fs::path(base::home_dir()) / ".zevo" / "tts_voice.txt"; }

// The environment beats the stored file, and the file beats kDefaultVoice. A blank value at either
// level counts as unset.
std::string preferred_voice() {
    if (auto v = env::get("ZEVO_TTS_VOICE")) {
        auto t = trim_view(*v);
        if (!t.empty()) return std::string(t);
    }
    std::string stored = base::read_trimmed(tts_voice_file());
    if (!stored.empty()) return stored;
    return kDefaultVoice;
}

// Accepts decimal digits with at most one leading plus: "+170" gives 170, while "++170", "-5" and
// "170 wpm" give nothing. The range is not limited here; build_espeak_args does that.
std::optional<std::uint32_t> preferred_rate() {
    auto v = env::get("ZEVO_TTS_RATE");
    if (!v) return std::nullopt;
    auto t = trim_view(*v);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is below 2^32 before the next multiplication and the
        // 64-bit value can't overflow, however long the text is.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// Saving a blank name goes back to the default voice, since preferred_voice skips an empty file. A
// saved name has no effect while ZEVO_TTS_VOICE is set to something.
void set_preferred_voice(std::string_view name) {
    const fs::path file = tts_voice_file();
    std::error_code ec;
    // The .zevo folder may not exist yet on a first run, and the write needs it.
    fs::create_directories(file.parent_path(), ec);
    (void)base::write_file_atomic(file, trim_view(name));
}

// Splits each line at whitespace and reads columns by position. "5 en-us --/M English_(America)
// gmw/en-US" gives the name English_(America), the locale en-us and the file gmw/en-US. The
// heading and lines with fewer than five columns are skipped.
std::vector<ListedVoice> parse_espeak_voice_table(std::string_view text) {
    std::vector<ListedVoice> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string_view> cols;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) ++i;
            std::size_t j = i;
            while (j < line.size() && !is_space(line[j])) ++j;
            // Blanks at the end of a line leave j equal to i; without the test they would add an
            // empty column.
            if (j > i) cols.push_back(line.substr(i, j - i));
            i = j;
        }
        // Pty Language Age/Gender VoiceName File [Other languages]
        if (cols.size() < 5 || cols[0] == "Pty") continue;
        out.push_back({{std::string(cols[3]), std::string(cols[1])}, std::string(cols[4])});
    }
    return out;
}

std::vector<VoiceInfo> parse_espeak_voice_list(std::string_view text) {
    std::vector<VoiceInfo> out;
    for (auto& v : parse_espeak_voice_table(text)) out.push_back(std::move(v.info));
    return out;
}

namespace {

// Starts espeak-ng on each call, so callers that need several answers should keep the list, as
// tts_status does. A program that is missing, fails or times out gives an empty list, the same as
// having no voices.
std::vector<ListedVoice> installed_voices() {
    base::ProcessSpec spec;
    spec.argv = {"espeak-ng", "--voices"};
    spec.timeout = std::chrono::seconds(10);
    auto run = base::run_process(spec);
    if (!run || !run->success()) return {};
    return parse_espeak_voice_table(base::utf8_lossy(run->out));
}

// Lower-case ASCII with "_" read as a space.
std::string voice_key(std::string_view name) {
    std::string key = ascii_lower(name);
    std::replace(key.begin(), key.end(), '_', ' ');
    return key;
}

}  // namespace

std::vector<VoiceInfo> list_voices() {
    std::vector<VoiceInfo> out;
    for (auto& v : installed_voices()) out.push_back(std::move(v.info));
    return out;
}

// Both sides go through voice_key, so "english (america)" finds "English_(America)". If several
// voices share a name, the first in the list wins.
std::optional<std::string> find_voice_file(const std::vector<ListedVoice>& voices, std::string_view name) {
    const std::string wanted = voice_key(name);
    for (const auto& v : voices)
        if (voice_key(v.info.name) == wanted) return v.file;
    return std::nullopt;
}

std::optional<std::string> installed_voice_file(std::string_view name) {
    return find_voice_file(installed_voices(), name);
}

bool voice_available(std::string_view name) { return installed_voice_file(name).has_value(); }

// Counts bytes and allows ASCII only, so a name such as "Türkçe" is refused. speak_text applies
// this only to names it found no installed voice for; slashes are not in the set, so such a name
// can't be a path.
bool is_safe_voice_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_+(). ").find(c) != std::string_view::npos;
    });
}

// For example, 0 becomes 80, 1000 becomes 450 and 175 stays as it is.
std::uint32_t clamp_rate(std::uint32_t rate) { return std::clamp<std::uint32_t>(rate, 80, 450); }

std::string clean_tts_text(std::string_view raw) {
    // next_code_point expects valid UTF-8, so broken bytes have to be replaced first.
    const std::string text = base::utf8_lossy(raw);
    std::string kept;
    kept.reserve(text.size());
    // The loop has no step of its own: next_code_point advances i, and `at` keeps the start of the
    // character so that its bytes can be copied unchanged.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(text, i);
        if (!dropped(cp)) kept.append(text, at, i - at);
    }
    std::string joined;
    std::size_t start = 0;
    // Takes blanks off the end of each line while keeping the line breaks. "# Ne **var**  \nOk"
    // has become " Ne var  \nOk" by now, and leaves as "Ne var\nOk" after the final trim.
    while (start <= kept.size()) {
        auto end = kept.find('\n', start);
        if (end == std::string::npos) end = kept.size();
        std::string_view line(kept.data() + start, end - start);
        while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
        if (start > 0) joined += '\n';
        joined += line;
        start = end + 1;
    }
    return std::string(trim_view(joined));
}

// A missing voice or rate leaves its option out, so the synthesiser uses its own default. Voice
// "gmw/en-US" with rate 500 gives -v gmw/en-US -s 450 -w <path> --stdin.
std::vector<std::string> build_espeak_args(const std::optional<std::string>& voice,
                                           const std::optional<std::uint32_t>& rate, const std::string& out_path) {
    std::vector<std::string> args;
    if (voice) args.insert(args.end(), {"-v", *voice});
    if (rate) args.insert(args.end(), {"-s", std::to_string(clamp_rate(*rate))});
    args.insert(args.end(), {"-w", out_path, "--stdin"});
    return args;
}

TtsStatus tts_status() {
    TtsStatus s;
    const auto installed = installed_voices();
    for (const auto& v : installed) s.voices.push_back(v.info);
    s.preferred_voice = preferred_voice();
    // The same match that picks the voice speech uses.
    s.preferred_voice_available = find_voice_file(installed, s.preferred_voice).has_value();
    // Reported as configured: a setting of 1000 shows as 1000 here although speech uses 450.
    s.rate = preferred_rate();
    return s;
}

bool wav_has_samples(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return false;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k])); };
        const std::uint32_t size = u(4) | (u(5) << 8) | (u(6) << 16) | (u(7) << 24);
        // A header alone is not sound. With a 16-byte fmt chunk the data chunk starts at 12 + 8 +
        // 16 = 36 and its samples at 44, so a file of exactly 44 bytes is turned down whatever
        // size it declares.
        if (b.substr(at, 4) == "data") return size > 0 && at + 8 < b.size();
        at += 8 + size + (size & 1);
    }
    return false;
}

namespace {

bool render(const std::optional<std::string>& voice, const std::optional<std::uint32_t>& rate, const std::string& text,
            const fs::path& out) {
    base::ProcessSpec spec;
    spec.argv = {"espeak-ng"};
    for (auto& a : build_espeak_args(voice, rate, out.string())) spec.argv.push_back(std::move(a));
    // On standard input the text can't be taken for an option, and it isn't bound by the limit on
    // argument length.
    spec.stdin_data = text;
    spec.timeout = kRenderLimit;
    auto run = base::run_process(spec);
    return run && run->success();
}

}  // namespace

std::string speak_text(std::string_view raw) {
    // Cleaning comes before the cut, so removed markup doesn't use up the length limit. Text made
    // only of dropped characters ends here, before a slot is taken.
    const std::string text = models::first_chars(clean_tts_text(raw), kMaxSpokenChars);
    if (text.empty()) return "";
    Gate::Pass pass(render_gate(), kGateWait);
    if (!pass) return "";
    auto dir = ScratchDir::create("zevo-tts");
    if (!dir) return "";
    const fs::path raw_wav = dir->file("speech_raw.wav");
    const fs::path wav = dir->file("speech.wav");
    // An installed voice goes by its voice file, which the synthesiser always
    // accepts; another name is tried as given (it may still be a language code).
    const std::string voice = preferred_voice();
    std::optional<std::string> chosen = installed_voice_file(voice);
    if (!chosen && is_safe_voice_name(voice)) chosen = voice;
    const auto rate = preferred_rate();
    bool ok = render(chosen, rate, text, raw_wav);
    // A second try makes sense only if a voice was named; without one it would repeat the same
    // command. The first try's partial file is removed so that it can't be mistaken for the
    // second's result.
    if (!ok && chosen) {
        std::error_code ec;
        fs::remove(raw_wav, ec);
        ok = render(std::nullopt, rate, text, raw_wav);
    }
    if (!ok) {
        log::info("[TTS] TTS binary yok, frontend Web Speech API kullanacak.");
        return "";
    }
    // Only the converted 16 kHz file is handed out: without a conversion the
    // answer is empty and the page speaks with its own synthesiser.
    if (auto ffmpeg = base::find_program("ffmpeg")) {
        base::ProcessSpec spec;
        spec.argv = {ffmpeg->string(), "-nostdin", "-hide_banner", "-loglevel", "error", "-i", raw_wav.string(),
                     "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()};
        spec.timeout = kRenderLimit;
        auto run = base::run_process(spec);
        if (!run || !run->success()) {
            std::error_code ec;
            fs::remove(wav, ec);  // what a failed conversion left is no answer
        }
    }
    // Without ffmpeg, or after a failed conversion, there is no file at this path, so the read
    // fails and the answer is empty.
    auto bytes = base::read_file(wav);
    if (!bytes || !wav_has_samples(bytes.value())) {
        log::info("[TTS] TTS binary yok, frontend Web Speech API kullanacak.");
        return "";
    }
    return base::base64_encode(bytes.value());
}

}  // namespace zevo::media
