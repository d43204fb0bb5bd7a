/*
 * Turns text into the id list an encoder takes. load_file reads a tokenizer.json and passes it to
 * load_json, which checks it and fills the vocabulary, marker ids and normaliser switches; encode
 * only reads these. encode works in two passes: it first cleans the text and cuts it into words,
 * then cuts each word into the longest vocabulary pieces and stops when the id limit is reached.
 */
#include "models/embedding/wordpiece.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace zevo::models::embedding {

namespace {

// Han ideographs only; kana and Hangul are outside these ranges, so they stay joined in words like
// letters.
bool is_cjk(UChar32 c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The ASCII ranges are spelled out because they also hold symbols such as $, + and ~, which
// Unicode does not class as punctuation and u_ispunct would refuse.
bool is_punct(UChar32 c) {
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
    return u_ispunct(c);
}

// General category C*: control, format, private use, surrogate, unassigned.
bool is_other(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:
            return true;
        default:
            return false;
    }
}

// No range check is made: c must be a valid code point, whose UTF-8 form fits the 4 bytes.
void append(std::string& s, UChar32 c) {
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    s.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

Result<std::shared_ptr<WordPiece>> WordPiece::load_file(const std::filesystem::path& path) {
    auto text = base::read_file(path);
    if (!text) return Result<std::shared_ptr<WordPiece>>::fail(text.error());
    return load_json(*text);
}

Result<std::shared_ptr<WordPiece>> WordPiece::load_json(std::string_view json_text) {
    using R = Result<std::shared_ptr<WordPiece>>;
    auto root = nlohmann::json::parse(json_text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return R::fail("tokenizer.json is not valid JSON");
    auto model = root.find("model");
    if (model == root.end() || !model->is_object() || model->value("type", "") != "WordPiece")
        return R::fail("tokenizer.json: a WordPiece model is expected");
    auto wp = std::make_shared<WordPiece>();
    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) return R::fail("tokenizer.json: missing `model.vocab`");
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        // Negative ids are refused, which lets encode() use -1 for "no piece found".
        if (!it.value().is_number_unsigned()) return R::fail("tokenizer.json: vocabulary id of `" + it.key() + "`");
        wp->vocab_[it.key()] = it.value().get<std::int64_t>();
    }
    wp->prefix_ = model->value("continuing_subword_prefix", "##");
    wp->max_chars_ = model->value("max_input_chars_per_word", 100);
    auto id_of = [&](const std::string& t) -> std::optional<std::int64_t> {
        auto it = wp->vocab_.find(t);
        if (it == wp->vocab_.end()) return std::nullopt;
        return it->second;
    };
    auto unk = id_of(model->value("unk_token", "[UNK]"));
    auto cls = id_of("[CLS]");
    auto sep = id_of("[SEP]");
    if (!unk || !cls || !sep) return R::fail("tokenizer.json: [UNK], [CLS] or [SEP] missing");
    wp->unk_ = *unk;
    wp->cls_ = *cls;
    wp->sep_ = *sep;
    // Without a normalizer object both switches keep their default, true. A strip_accents that is
    // missing or null follows lowercase.
    if (auto norm = root.find("normalizer"); norm != root.end() && norm->is_object()) {
        wp->lowercase_ = norm->value("lowercase", true);
        auto strip = norm->find("strip_accents");
        wp->strip_accents_ = (strip != norm->end() && strip->is_boolean()) ? strip->get<bool>() : wp->lowercase_;
    }
    return wp;
}

std::vector<std::int64_t> WordPiece::encode(std::string_view text, std::size_t max_tokens) const {
    // Normalise into words: clean, space around CJK and punctuation, strip accents, lower-case.
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
    };
    // The steps run per character in the order of the BERT normaliser and
    // pre-tokeniser: clean (drop NUL, U+FFFD and every "other" category,
    // white space becomes a break), CJK characters alone, then NFD with
    // non-spacing marks dropped, lower case, and punctuation as words of
    // its own (checked on the normalised characters).
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size()), i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0 || c == 0 || c == 0xFFFD) continue;
        // Tab, newline and carriage return are control characters themselves; without this
        // exception they would be dropped and the words around them joined.
        if (c != '\t' && c != '\n' && c != '\r' && is_other(c)) continue;
        if (c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c)) {
            flush();
            continue;
        }
        const bool cjk = is_cjk(c);
        if (cjk) flush();
        UChar32 parts[8];
        int32_t n = 1;
        parts[0] = c;
        if (strip_accents_ && U_SUCCESS(status)) {
            UChar buf[16];
            UErrorCode st = U_ZERO_ERROR;
            int32_t blen = unorm2_getDecomposition(nfd, c, buf, 16, &st);
            if (U_SUCCESS(st) && blen > 0) {
                n = 0;
                int32_t k = 0;
                while (k < blen && n < 8) {
                    UChar32 d;
                    U16_NEXT(buf, k, blen, d);
                    parts[n++] = d;
                }
            }
        }
        for (int32_t k = 0; k < n; ++k) {
            UChar32 d = parts[k];
            if (strip_accents_ && u_charType(d) == U_NON_SPACING_MARK) continue;
            if (lowercase_) d = u_tolower(d);
            // The flush on both sides makes the mark a word of its own: don't gives don, ' and t.
            if (is_punct(d)) {
                flush();
                append(cur, d);
                flush();
            } else {
                append(cur, d);
            }
        }
        if (cjk) flush();
    }
    flush();

    std::vector<std::int64_t> ids{cls_};
    // One place is kept for [SEP]: 512 leaves room for 511 ids including [CLS].
    const std::size_t room = max_tokens >= 2 ? max_tokens - 1 : 1;
    for (const auto& w : words) {
        if (ids.size() >= room) break;
        int32_t chars = 0;
        {
            const auto* ws = reinterpret_cast<const uint8_t*>(w.data());
            int32_t wl = static_cast<int32_t>(w.size()), k = 0;
            // Counts characters, not bytes: ß is two bytes and counts once.
            while (k < wl) {
                U8_FWD_1(ws, k, wl);
                ++chars;
            }
        }
        if (static_cast<std::size_t>(chars) > max_chars_) {
            ids.push_back(unk_);
            continue;
        }
        // Greedy match: with un and ##happy in the vocabulary, unhappy shrinks from the right
        // until un fits, then the rest is looked up with the prefix and ##happy matches at once.
        std::vector<std::int64_t> pieces;
        std::size_t start = 0;
        bool bad = false;
        while (start < w.size()) {
            std::size_t end = w.size();
            std::int64_t found = -1;
            while (end > start) {
                std::string sub = (start > 0 ? prefix_ : std::string()) + w.substr(start, end - start);
                auto it = vocab_.find(sub);
                if (it != vocab_.end()) {
                    found = it->second;
                    break;
                }
                // step back one whole character
                do {
                    // Bytes of the form 10xxxxxx continue a character, so end stops only at a
                    // character's first byte or at start, and substr never cuts a character in
                    // half.
                    --end;
                } while (end > start && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80);
            }
            // One unmatched rest makes the whole word a single [UNK]; the pieces found so far are
            // dropped, which is why they are collected apart from ids.
            if (found < 0) {
                bad = true;
                break;
            }
            pieces.push_back(found);
            start = end;
        }
        if (bad)
            ids.push_back(unk_);
        else
            for (auto p : pieces) {
                // A word may be cut here between its pieces when the limit is reached.
                if (ids.size() >= room) break;
                ids.push_back(p);
            }
    }
    ids.push_back(sep_);
    return ids;
}

}  // namespace zevo::models::embedding
