#pragma once
// Small stateless word tests that read a message without a language model:
// reply language of a build request, programming requests, music requests,
// requests to answer in another language, heavy tasks and whole-word search.
//
// Matching: the lower-casing tests make one copy with the Unicode default
// mapping (İ → i + U+0307, I → i); a list entry matches wherever it occurs as
// a contiguous run of bytes, also inside a longer word, and counts once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zevo::commander {

// Lists in the order they are tested.
inline constexpr std::array<std::string_view, 14> LANG_DE_WORDS = {
    "machen",  "erstell",   "webseite", "web seite", "kannst du", "für",     "mein",
    "meine",   "homepage",  "mach mir", "ich will",  "programm",  "seite",   "möchte"};
inline constexpr std::array<std::string_view, 15> LANG_TR_WORDS = {
    "yap",      "oluştur", "olustur", "sitesi", "bana",       "kur ",        "uygulama",  "istiyorum",
    "lütfen",   "lutfen",  "için",    "icin",   "web sitesi", "yapar mısın", "yaparmisin"};
inline constexpr std::array<std::string_view, 25> MUSIC_PHRASES = {
    "play music",  "play some music", "play a song", "play the song", "play song",  "put on music", "play me",
    "relaxing music", "play relaxing", "müzik çal",  "muzik cal",     "müzik aç",   "muzik ac",     "şarkı çal",
    "sarki cal",   "bir şarkı",       "müzik dinle", "muzik dinle",   "spotify",    "spiel musik",  "musik abspielen",
    "spiel mir",   "play some",       "çal müzik",   "cal muzik"};
inline constexpr std::array<std::string_view, 16> LANG_SWITCH_PHRASES = {
    "konuş",  "konus",     "yanıtla",   "yanitla",  "cevap ver", "dilinde",     "diline geç", "speak",
    "reply in", "answer in", "switch to", "antworte", "sprich",   "auf deutsch", "in english", "in türkçe"};
inline constexpr std::array<std::string_view, 27> HEAVY_WORDS = {
    "kod",        "code",     "analiz",      "detaylı",     "detayli",       "plan",     "tasarla",
    "karşılaştır", "karsilastir", "makale",   "açıkla",      "acikla",        "strateji", "mimari",
    "algoritma",  "rapor",    "derinlemesine", "adım adım", "adim adim",     "nasıl yapılır", "optimiz",
    "hata ayıkla", "debug",   "refactor",    "incele",      "değerlendir",   "degerlendir"};

// Language groups of detect_lang_switch, tried in this order.
struct LanguageGroup {
    std::string_view display_name;
    std::array<std::string_view, 4> entries;  // unused slots empty
};
inline constexpr std::array<LanguageGroup, 7> LANGUAGE_GROUPS = {{
    {"Almanca (Deutsch)", {"almanca", "deutsch", "german", ""}},
    {"İngilizce (English)", {"ingilizce", "english", "englisch", ""}},
    {"Türkçe", {"türkçe", "turkce", "turkish", "türkisch"}},
    {"Fransızca (Français)", {"fransızca", "french", "français", ""}},
    {"Arapça", {"arapça", "arabic", "عربي", ""}},
    {"İspanyolca (Español)", {"ispanyolca", "spanish", "español", ""}},
    {"Rusça", {"rusça", "russian", "", ""}},
}};

// "de", "tr" or "en": German hits above Turkish hits give "de", any Turkish
// hit otherwise "tr" (a tie too), no hit "en".
std::string_view detect_lang(std::string_view text);
// A programming request (the one code-word list of the program).
bool is_code_task(std::string_view text);
// A request to play music.
bool music_intent(std::string_view text);
// The language a lower-cased message asks the answers to switch to.
std::optional<std::string_view> detect_lang_switch(std::string_view lower);
// Heavy enough for the multi-step answer orchestra: a keyword, more than 200
// characters, 3 or more question marks and line feeds together, or code.
bool classify_task_heavy(std::string_view text);
// Case-sensitive whole-word search: the characters around an occurrence are
// not letters or digits (Unicode Alphabetic or numeric), or absent. `word`
// must not be empty.
bool word_in(std::string_view text, std::string_view word);

// A text searched for many fixed entries: a filter of the byte pairs it
// holds rejects most absent entries without a search. Keeps a view: the text
// must outlive it.
class Haystack {
public:
    explicit Haystack(std::string_view text);
    std::string_view text() const { return text_; }
    bool contains(std::string_view needle) const;

private:
    static std::size_t slot(unsigned char a, unsigned char b) { return (a * 131u + b) & 4095u; }
    bool has_pair(unsigned char a, unsigned char b) const {
        const std::size_t s = slot(a, b);
        return (pairs_[s / 64] >> (s % 64)) & 1u;
    }
    std::string_view text_;
    bool filtered_ = false;  // short texts are searched directly
    std::array<std::uint64_t, 64> pairs_{};
};

// True when one of the entries is contained in the text (empty entries never).
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& entries) {
    for (auto e : entries)
        if (!e.empty() && text.find(e) != std::string_view::npos) return true;
    return false;
}
template <class List>
bool contains_any(const Haystack& text, const List& entries) {
    for (auto e : entries)
        if (!e.empty() && text.contains(e)) return true;
    return false;
}

}  // namespace zevo::commander
