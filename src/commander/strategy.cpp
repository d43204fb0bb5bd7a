/*
 * Derives prompt hints and labels from plain word matching, without a model call. The functions
 * share no state and do not call each other; the question, the history and the answer each arrive
 * as arguments. Texts are lowered before they are matched, so the word lists are kept in lower
 * case. When several groups match, the order of the tests decides the result.
 */
#include "commander/strategy.hpp"

#include <array>

#include "commander/keywords.hpp"
#include "models/text.hpp"

namespace zevo::commander {

namespace {

constexpr std::array<std::string_view, 9> CAUSAL = {"neden",   "nasıl", "çünkü",  "sebep",  "sebebi",
                                                    "nedenle", "why",   "how",    "because"};
constexpr std::array<std::string_view, 8> CREATIVE = {"yaz", "oluştur", "hikaye", "şiir",
                                                      "senaryo", "tasar", "öner", "fikir"};
constexpr std::array<std::string_view, 12> TECHNICAL = {"kod",    "rust", "python", "javascript", "typescript", "sql",
                                                        "api",    "docker", "git",  "debug",      "hata",       "fix"};
constexpr std::array<std::string_view, 9> FACTUAL = {"ne zaman", "kim",  "nerede", "kaç",  "hangi",
                                                     "what",     "who",  "when",   "where"};
constexpr std::array<std::string_view, 8> ANALYTICAL = {"karşılaştır", "analiz",      "fark",    "avantaj",
                                                        "dezavantaj",  "değerlendir", "compare", "analyze"};

// The strategies view string literals, which live as long as the program, so the copies returned
// to callers stay valid.
constexpr QueryStrategy S_CAUSAL{"CAUSAL",
                                 "Neden-sonuç ilişkisini adım adım açıkla. Önce temel sebebi, sonra zincirleme etkileri ver."};
constexpr QueryStrategy S_TECHNICAL{"TECHNICAL",
                                    "Teknik uzman seviyesinde yanıtla. Kod örnekleri, komutlar ve kesin adımlar ver."};
constexpr QueryStrategy S_ANALYTICAL{"ANALYTICAL",
                                     "Sistematik karşılaştırma yap. Pros/cons tablosu veya numaralı liste kullan."};
constexpr QueryStrategy S_CREATIVE{"CREATIVE",
                                   "Yaratıcı, özgün ve detaylı içerik üret. Kullanıcının istediği formatı ve tonu benimse."};
constexpr QueryStrategy S_FACTUAL{"FACTUAL", "Kısa, net, doğrudan gerçek ver. Kaynak belirt eğer live data varsa."};
constexpr QueryStrategy S_CONVERSATIONAL{
    "CONVERSATIONAL",
    "Doğal, sıcak, akıcı bir dille yanıtla — KULLANICININ DİLİNDE. Saygılı hitabı koru ama yanıt diline uydur (dil "
    "karıştırma)."};

constexpr std::array<std::string_view, 13> EXPERT_WORDS = {"api",      "rust",         "docker",     "kubernetes", "git",
                                                           "async",    "sql",          "regex",      "microservice",
                                                           "deployment", "pipeline",   "refactor",   "benchmark"};

constexpr std::array<std::string_view, 3> HIGH_MARKS = {"[canli", "wikipedia", "haber"};
constexpr std::array<std::string_view, 4> LOW_MARKS = {"emin değilim", "sanırım", "belki", "muhtemelen"};

}  // namespace

QueryStrategy classify_query_strategy(std::string_view query) {
    const std::string q = models::lower_unicode(query);
    const bool causal = contains_any(q, CAUSAL);
    const bool creative = contains_any(q, CREATIVE);
    const bool technical = contains_any(q, TECHNICAL);
    const bool factual = contains_any(q, FACTUAL);
    const bool analytical = contains_any(q, ANALYTICAL);
    // The order of these tests is the priority. "neden rust" matches the causal and technical
    // groups and returns CAUSAL; "kod yaz" matches technical and creative and returns TECHNICAL.
    if (causal) return S_CAUSAL;
    if (technical) return S_TECHNICAL;
    if (analytical) return S_ANALYTICAL;
    if (creative) return S_CREATIVE;
    if (factual) return S_FACTUAL;
    // An empty query or one without a listed word ends here, so the caller always gets a usable
    // instruction.
    return S_CONVERSATIONAL;
}

std::string_view detect_user_expertise(const std::vector<std::string>& history) {
    std::string joined;
    // Reads from the front of the history, which compress_history_if_needed treats as the oldest
    // end, so entries after the tenth do not change the level.
    for (std::size_t i = 0; i < history.size() && i < 10; ++i) {
        // The space keeps a word from forming across two entries: "ap" followed by "i" must not
        // count as "api".
        if (i > 0) joined += ' ';
        joined += history[i];
    }
    const std::string t = models::lower_unicode(joined);
    int hits = 0;
    // Each listed word counts once, however often it occurs, and also inside a longer word:
    // "dockerfile" counts for "docker". "async rust docker" gives 3 and so EXPERT, while "docker
    // docker" gives 1 and INTERMEDIATE.
    for (auto w : EXPERT_WORDS) hits += t.find(w) != std::string::npos ? 1 : 0;
    if (hits >= 3) return "EXPERT";
    return hits >= 1 ? "INTERMEDIATE" : "BEGINNER";
}

CompressedHistory compress_history_if_needed(const std::vector<std::string>& history) {
    constexpr std::size_t KEEP = 20;
    // Exactly 20 entries still come back unchanged. Past this line the size is above KEEP, so
    // neither the subtraction below nor history.end() - KEEP can run out of range.
    if (history.size() <= KEEP) return {"", history};
    const std::size_t older = history.size() - KEEP;
    std::string excerpt;
    // With 27 entries, older is 7: the summary quotes entries 0 to 4 but names 7 as the count, and
    // recent holds entries 7 to 26. Entries 5 and 6 appear only in that count.
    for (std::size_t i = 0; i < older && i < 5; ++i) {
        if (i > 0) excerpt += " | ";
        excerpt += models::first_chars(history[i], 100);
    }
    return {"[ÖZELLEŞTİRİLMİŞ BAĞLAM ÖZETI — önceki " + std::to_string(older) + " mesaj]: " + excerpt,
            std::vector<std::string>(history.end() - KEEP, history.end())};
}

std::string extract_confidence_from_response(std::string_view response) {
    const std::string t = models::lower_unicode(response);
    // High marks are tested first, so an answer holding both "wikipedia" and "belki" is rated
    // HIGH. An answer with neither kind of mark, including an empty one, is MED.
    if (contains_any(t, HIGH_MARKS)) return "HIGH";
    if (contains_any(t, LOW_MARKS)) return "LOW";
    return "MED";
}

}  // namespace zevo::commander
