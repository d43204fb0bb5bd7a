#pragma once
// Text to speech: the voice and rate preferences, the text clean-up, the
// installed voices and the rendering of an answer into a 16 kHz WAV file that
// the page plays (espeak-ng renders, ffmpeg resamples).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zevo::media {

namespace fs = std::filesystem;

struct VoiceInfo {
    std::string name;
    std::string locale;
};
nlohmann::ordered_json to_json(const VoiceInfo& voice);

struct TtsStatus {
    std::string preferred_voice;
    bool preferred_voice_available = false;
    std::optional<std::uint32_t> rate;
    std::vector<VoiceInfo> voices;
    bool is_macos = false;
};
nlohmann::ordered_json to_json(const TtsStatus& status);

inline constexpr const char* kDefaultVoice = "Turkish";
inline constexpr std::size_t kMaxSpokenChars = 20000;

std::string preferred_voice();
std::optional<std::uint32_t> preferred_rate();
fs::path tts_voice_file();
void set_preferred_voice(std::string_view name);

// The voice table espeak-ng prints with --voices: name = VoiceName, locale =
// Language, and the voice file the synthesiser loads (such as "gmw/en-US").
struct ListedVoice {
    VoiceInfo info;
    std::string file;
};
std::vector<ListedVoice> parse_espeak_voice_table(std::string_view text);
std::vector<VoiceInfo> parse_espeak_voice_list(std::string_view text);
std::vector<VoiceInfo> list_voices();
// The voice file of the listed voice with that name, which is what speech
// hands the synthesiser: the table prints the spaces of a name as "_" (the
// synthesiser knows "English (America)", the table says "English_(America)"),
// so "_" and " " match each other, and ASCII case is ignored.
std::optional<std::string> find_voice_file(const std::vector<ListedVoice>& voices, std::string_view name);
std::optional<std::string> installed_voice_file(std::string_view name);
// Whether speech can use the voice: an installed voice has that name.
bool voice_available(std::string_view name);
// Voice names we hand to the synthesiser: 1 to 64 of letters, digits and "-_+(). ".
bool is_safe_voice_name(std::string_view name);
// The rate the synthesiser gets: 80 to 450 words per minute.
std::uint32_t clamp_rate(std::uint32_t rate);

std::string clean_tts_text(std::string_view text);

// The synthesiser's arguments; the text itself goes on its standard input.
std::vector<std::string> build_espeak_args(const std::optional<std::string>& voice,
                                           const std::optional<std::uint32_t>& rate, const std::string& out_path);

TtsStatus tts_status();

// True when the bytes are a RIFF/WAVE file whose data chunk holds samples.
bool wav_has_samples(std::string_view bytes);

// The base64 text of a 16 kHz WAV rendering of `text`, or "" when no sound was
// made (the page then speaks with its own synthesiser). Never fails.
std::string speak_text(std::string_view text);

}  // namespace zevo::media
