/*
 * Builds request texts from one random number stream and compares the classifier's answers with a
 * Python script's. Control runs from intent_corpus through corpus_request to corpus_fill, with
 * corpus_filler lengthening some requests, and each of them draws from the same CorpusRng. The
 * corpus therefore depends on the order of draws: adding, removing or moving one changes every
 * later request. On the other side, intent_row puts a C++ result into the five-value shape of the
 * script's rows, so the two can be compared with ==.
 */
#pragma once
// A corpus of commander requests generated from a fixed seed: Turkish,
// English and German templates, earlier turns before the request, names with
// Turkish suffixes, mail addresses, question marks, dotted and dotless
// capitals, emoji; nine in ten under 200 characters, the rest up to 4 KB.
// Shared by the intent benchmark and the differential test.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "commander/intent.hpp"

namespace zevo::bench {

// The state is the whole generator, so equal seeds give equal sequences on every machine. Pass it
// by reference: a copy would repeat the numbers its source is about to give.
class CorpusRng {
public:
    // Zero is a usable seed too, because next() adds its constant before it mixes.
    explicit CorpusRng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be 0, since the remainder would be undefined. The result is in 0..n-1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // chance(10) is true for the draws 0 to 9 out of 0 to 99; 0 is never true and 100 always is.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <std::size_t N>
    std::string_view pick(const std::array<std::string_view, N>& list) {
        return list[below(N)];
    }

private:
    std::uint64_t state_;
};

// Counts code points, not bytes or visible signs: UTF-8 continuation bytes (10xxxxxx) are skipped.
// "ö" is two bytes and counts as 1, while a flag emoji made of two code points counts as 2.
inline std::size_t corpus_char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Copies the pattern byte by byte and replaces each {slot} with a random pick. A slot name without
// a branch below adds nothing. Every '{' needs its '}', because the loop goes on from the position
// where that brace was found.
inline std::string corpus_fill(std::string_view pattern, CorpusRng& rng) {
    static constexpr std::array<std::string_view, 14> NAMES = {
        "proje", "fotoğraflar", "arşiv", "müzik", "belgeler", "raporlar", "ödev", "kitap", "notlar", "Şirket",
        "IŞIK", "İçerik", "görün", "kedi"};
    // Three of the fourteen entries are empty, so about one name in five stays without a suffix.
    // Suffixes are attached without regard to vowel harmony or an apostrophe.
    static constexpr std::array<std::string_view, 14> SUFFIXES = {"",   "", "", "da", "de", "ta", "te",
                                                                  "lik", "li", "in", "un", "ün", "yi", "u"};
    static constexpr std::array<std::string_view, 10> CITIES = {"Ankara'da", "izmir",  "İstanbul'un", "Bursa'ya",
                                                                "eskişehir", "MUĞLA", "london",      "Berlin'de",
                                                                "ISPARTA",   "Van"};
    // Whole addresses stand beside ones wrapped in brackets or punctuation and fragments such as
    // "test@" and "@ekip", so that both sides must agree on where an address begins and ends.
    static constexpr std::array<std::string_view, 9> ADDRESSES = {
        "ali@example.com", "Ayşe.Yılmaz@örnek.com.tr", "(x@y.z)", "<bob@mail.de>,", "«info@firma.io»",
        "test@",           "@ekip",                    "a@b.c.", "ÖZGE@ÖRNEK.COM"};
    static constexpr std::array<std::string_view, 6> EMOJI = {"🙂", "🚀", "👍🏽", "🇹🇷", "✨", "😅"};
    // Holds digits outside ASCII and a sign as well, since digit tests often differ between C++
    // and Python.
    static constexpr std::array<std::string_view, 6> NUMBERS = {"20", "3", "½", "٣", "2026", "-5"};
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        const std::size_t end = pattern.find('}', i);
        // For "{name}" at i = 0, end is 5 and the slot is the 4 bytes from position 1.
        const std::string_view slot = pattern.substr(i + 1, end - i - 1);
        if (slot == "name") {
            out += rng.pick(NAMES);
            out += rng.pick(SUFFIXES);
        } else if (slot == "city") {
            out += rng.pick(CITIES);
        } else if (slot == "addr") {
            out += rng.pick(ADDRESSES);
        } else if (slot == "emoji") {
            out += rng.pick(EMOJI);
        } else if (slot == "num") {
            out += rng.pick(NUMBERS);
        }
        // Stops on the closing brace; the loop's own increment then steps past it.
        i = end;
    }
    return out;
}

inline std::string corpus_request(CorpusRng& rng) {
    // The size is written out by hand: one template too many does not compile, one too few leaves
    // an empty entry that yields empty requests.
    static constexpr std::array<std::string_view, 64> TEMPLATES = {
        // Turkish
        "{name} adında klasör oluştur", "klasör oluştur {name}", "Klasör oluştur: {name}",
        "masaüstünde klasör aç {name}", "klasör oluştur klasör {name}", "{name} isimli dizin oluştur",
        "DİZİN OLUŞTUR {name}", "KLASOR OLUSTUR klasör {name}", "rapor klasörü oluştur",
        "{name}.txt adlı dosya oluştur", "dosya oluştur dosya {name}", "dosya oluştur dosyası: {name}",
        "dosyaya not yaz", "{name} dosyası oku", "dosya oku {name}.md", "içerik getir {name}",
        "{addr} adresine mail at", "ekibe mail at", "e-posta gönder {addr} lütfen", "{addr} e posta gönder {emoji}",
        "bana bir web sitesi yap", "{name} için site yap", "daha fazla ekle", "siteye içerik ekle",
        "sitemi güncelle {emoji}", "kurumsal site", "bir logo tasarla", "kapak görseli üret {name}",
        "bir şiir yaz", "şarkı sözü yaz {name} hakkında", "makale yaz", "ŞARKI yaz", "bana kod yaz",
        "python ile bir fonksiyon yaz", "yazılım hakkında bilgi ver", "{city} hava nasıl?",
        "{city} hava durumu", "bugün hava {num} derece mi", "hava nasıl", "bugün {city} hava durumu",
        "sıcaklık {city} {emoji}", "ne zaman gelir", "bu doğru mu", "NASIL yapılır", "logo nasıl yapılır",
        "merhaba {emoji}", "not al: toplantı {num}'de", "bunu unutma", "dolar ne kadar",
        // English
        "Why is the sky blue?", "build site for {name}", "create a folder named {name}", "write me lyrics",
        "send a mail to {addr}", "debug this python code", "what is the weather in {city}",
        "make a landing page {emoji}", "I trust you",
        // German
        "Kannst du mir eine Webseite machen", "Erstelle einen Ordner {name}", "Wie ist das Wetter in {city}?",
        "Schreib mir ein Gedicht", "mach mir eine homepage {emoji}", "Ich möchte eine Logo-Grafik"};
    return corpus_fill(rng.pick(TEMPLATES), rng);
}

// Adds words until the target is reached, so the result may run past it by the last word and its
// mark. The leading space lets the text be appended straight to a request.
inline std::string corpus_filler(CorpusRng& rng, std::size_t target_bytes) {
    static constexpr std::array<std::string_view, 12> WORDS = {
        "ve", "bir", "çok", "önemli", "detay", "İLE", "ışık", "under", "und", "über", "🙂", "şöyle"};
    std::string out;
    while (out.size() < target_bytes) {
        out += ' ';
        out += rng.pick(WORDS);
        // About three words in a hundred are followed by a question mark or a line break, in equal
        // shares, which spreads both through the long tails.
        if (rng.chance(3)) out += rng.chance(50) ? "?" : "\n";
    }
    return out;
}

// `count` requests from `seed`.
inline std::vector<std::string> intent_corpus(std::size_t count, std::uint64_t seed = 0x2EF0C0DEull) {
    CorpusRng rng(seed);
    std::vector<std::string> out;
    out.reserve(count);
    while (out.size() < count) {
        // Drawn before the request is made, and needed again at the end to decide whether the text
        // has to stay short.
        const bool long_one = rng.chance(10);
        std::string request = corpus_request(rng);
        if (rng.chance(15)) request += " ?";
        // Between 200 and 3999 bytes of filler as the target.
        if (long_one) request += corpus_filler(rng, 200 + rng.below(3800));
        std::string text = request;
        if (rng.chance(35)) {
            std::string context = "[SON KONUŞMA BAĞLAMI]\n";
            // One or two earlier turns: the first is always the user's, the second the
            // assistant's.
            const std::size_t turns = 1 + rng.below(2);
            for (std::size_t t = 0; t < turns; ++t)
                context += (t % 2 ? "assistant: " : "user: ") + corpus_request(rng) + "\n";
            text = context + "[KULLANICININ ŞİMDİKİ İSTEĞİ]\n" + request;
        }
        if (text.size() > 4096) {
            // text[cut] is the first byte to be dropped. While it is a continuation byte the cut
            // moves back, so no character is split. With "ö" at bytes 4095 and 4096, the cut moves
            // to 4095 and the whole letter goes. A split one would be invalid UTF-8, on which the
            // JSON dump in run_intent_reference throws.
            std::size_t cut = 4096;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            text.resize(cut);
        }
        // Earlier turns can push a short request to 200 characters or more; it then goes out
        // without them.
        if (!long_one && corpus_char_count(text) >= 200) text = request;
        out.push_back(std::move(text));
    }
    return out;
}

// [intent, folder_name, file_name, email_to, query], null for an absent one.
inline nlohmann::json intent_row(const commander::IntentResult& r) {
    // An absent value becomes null and an empty one stays "", so a row tells the two apart.
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return nlohmann::json::array({std::string(commander::intent_name(r.intent)), opt(r.folder_name), opt(r.file_name),
                                  opt(r.email_to), opt(r.query)});
}

struct ReferenceRun {
    // In the order of the requests: rows[i] answers requests[i].
    std::vector<nlohmann::json> rows;
    double seconds = 0;  // classifying only, as the reference measured it
};

// Runs the plain Python reference of the keyword stage (Debian's python3 with
// python3-regex) over the requests.
inline Result<ReferenceRun> run_intent_reference(const std::vector<std::string>& requests, const std::string& script) {
    base::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", script};
    // One JSON string per line. The dump escapes line breaks inside a request, so a raw newline
    // only ever ends one.
    for (const auto& r : requests) spec.stdin_data += nlohmann::json(r).dump() + "\n";
    spec.timeout = std::chrono::minutes(5);
    auto run = base::run_process(spec);
    if (!run) return make_error(run.error());
    if (!run->success()) return make_error("reference failed: " + run->err);
    ReferenceRun out;
    std::size_t start = 0;
    while (start < run->out.size()) {
        std::size_t end = run->out.find('\n', start);
        if (end == std::string::npos) end = run->out.size();
        // Empty lines are skipped, and a last line without a newline still counts.
        if (end > start) out.rows.push_back(nlohmann::json::parse(run->out.substr(start, end - start)));
        start = end + 1;
    }
    // The last "seconds=" on the error stream wins, and 8 is the length of that word. Without it
    // seconds stays 0, so a caller must test it before dividing.
    if (auto at = run->err.rfind("seconds="); at != std::string::npos) out.seconds = std::stod(run->err.substr(at + 8));
    // Callers index rows by request number, so a short or long answer is an error here.
    if (out.rows.size() != requests.size()) return make_error("reference gave " + std::to_string(out.rows.size()) + " rows");
    return out;
}

}  // namespace zevo::bench
