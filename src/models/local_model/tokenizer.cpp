/*
 * Turns text into token ids and back with byte-level BPE, using tables built once from a JSON
 * description. Loading fills the vocabulary, added tokens, byte maps, ranked merges and the
 * optional split regex; encoding then only reads them. encode cuts out added tokens, encode_plain
 * cleans and splits the text between them, and encode_piece merges each piece. The piece cache is
 * the one tokenizer state that changes after loading, so a mutex guards it. Decoding maps the
 * characters of a token back to bytes, and Utf8Stream holds back a cut character until its other
 * bytes arrive.
 */
#include "models/local_model/tokenizer.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "models/local_model/split_regex.hpp"
#include "models/text.hpp"

namespace zevo::models::local_model {

namespace {

using nlohmann::json;

// The byte-level alphabet: printable bytes stand for themselves, the others
// are moved to code points from 256 up, in byte order.
std::array<std::uint32_t, 256> byte_to_codepoint() {
    std::array<std::uint32_t, 256> map{};
    std::uint32_t next = 256;
    // Bytes 0 to 32 become 256 to 288, so a space (32) is U+0120; 127 becomes 289, 128 to 160
    // become 290 to 322, and 173 becomes 323. The map is one to one, which lets load_json invert
    // it for decoding.
    for (std::uint32_t b = 0; b < 256; ++b) {
        bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        map[b] = printable ? b : next++;
    }
    return map;
}

// The unchecked ICU macro needs a valid code point; the values from byte_to_codepoint end at 323,
// so they take at most two of the four bytes.
void append_utf8(std::string& out, std::uint32_t cp) {
    char buf[4];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, cp);
    out.append(buf, n);
}

// ASCII text is already in NFC and is returned as it is. Other text is made valid UTF-8 first, and
// if an ICU step fails that valid text is returned without normalization.
std::string nfc(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(text);
    std::string valid = utf8_lossy(text);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* norm = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return valid;
    // A UTF-8 byte gives at most one UTF-16 unit (four bytes give two), so the byte count plus a
    // terminator is enough room.
    std::vector<UChar> wide(valid.size() + 1);
    int32_t wlen = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wlen, valid.data(),
                  static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid;
    if (unorm2_isNormalized(norm, wide.data(), wlen, &status) && U_SUCCESS(status)) return valid;
    // ICU calls return at once when the status already holds an error, so it is cleared in case
    // the check above failed.
    status = U_ZERO_ERROR;
    // NFC makes UTF-16 text at most three times as long, so this buffer holds the result in one
    // call.
    std::vector<UChar> out(static_cast<std::size_t>(wlen) * 3 + 16);
    int32_t olen = unorm2_normalize(norm, wide.data(), wlen, out.data(), static_cast<int32_t>(out.size()), &status);
    if (U_FAILURE(status)) return valid;
    // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
    // units.
    std::string utf8(static_cast<std::size_t>(olen) * 3 + 1, '\0');
    int32_t ulen = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &ulen, out.data(), olen, &status);
    if (U_FAILURE(status)) return valid;
    utf8.resize(static_cast<std::size_t>(ulen));
    return utf8;
}

// Searches depth first and returns the first regex found. A Split whose pattern is not a regex
// gives nothing, and the enclosing Sequence goes on with its next entry.
std::optional<std::string> find_split_pattern(const json& pre) {
    if (!pre.is_object()) return std::nullopt;
    if (pre.value("type", "") == "Split") {
        auto pat = pre.find("pattern");
        if (pat != pre.end() && pat->is_object()) {
            if (auto r = pat->find("Regex"); r != pat->end() && r->is_string()) return r->get<std::string>();
        }
        return std::nullopt;
    }
    if (pre.value("type", "") == "Sequence")
        if (auto list = pre.find("pretokenizers"); list != pre.end() && list->is_array())
            for (const auto& p : *list)
                if (auto found = find_split_pattern(p)) return found;
    return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<Tokenizer>> Tokenizer::load_file(const std::filesystem::path& path) {
    auto text = base::read_file(path);
    if (!text) return Result<std::shared_ptr<Tokenizer>>::fail(text.error());
    return load_json(*text);
}

// The order matters: the id tables can be sized only once vocabulary and added tokens have given
// the largest id, and the byte table and merges look their pieces up in vocab_. Any failure
// returns before the half-built tokenizer is handed out.
Result<std::shared_ptr<Tokenizer>> Tokenizer::load_json(std::string_view json_text) {
    using R = Result<std::shared_ptr<Tokenizer>>;
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // line tests.
    json root = json::parse(json_text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return R::fail("tokenizer.json is not valid JSON");
    auto model = root.find("model");
    if (model == root.end() || !model->is_object()) return R::fail("tokenizer.json: missing `model`");
    if (model->value("type", "BPE") != "BPE") return R::fail("tokenizer.json: only BPE models are supported");
    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) return R::fail("tokenizer.json: missing `model.vocab`");

    std::shared_ptr<Tokenizer> tok(new Tokenizer());
    std::size_t max_id = 0;
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        if (!it.value().is_number_unsigned()) return R::fail("tokenizer.json: vocabulary id of `" + it.key() + "`");
        auto id = it.value().get<std::uint64_t>();
        // id_to_token_ gets a slot for each number up to the largest id, so this limit also bounds
        // its memory.
        if (id > 10'000'000) return R::fail("tokenizer.json: vocabulary id out of range");
        max_id = std::max<std::size_t>(max_id, id);
        tok->vocab_[it.key()] = static_cast<std::uint32_t>(id);
    }
    if (auto added = root.find("added_tokens"); added != root.end() && added->is_array())
        for (const auto& a : *added) {
            if (!a.is_object() || !a.contains("id") || !a["id"].is_number_unsigned() || !a.contains("content") ||
                !a["content"].is_string())
                return R::fail("tokenizer.json: malformed added token");
            auto id = a["id"].get<std::uint64_t>();
            if (id > 10'000'000) return R::fail("tokenizer.json: added token id out of range");
            max_id = std::max<std::size_t>(max_id, id);
            auto content = a["content"].get<std::string>();
            // An empty string is found at every position, so encode would match it without moving
            // forward and loop forever.
            if (content.empty()) continue;
            tok->added_.emplace_back(content, static_cast<std::uint32_t>(id));
        }
    // Gaps in the numbering stay as empty strings: with a largest id of 12 there are 13 slots,
    // used or not.
    tok->id_to_token_.assign(max_id + 1, std::string());
    tok->is_added_.assign(max_id + 1, false);
    for (const auto& [text, id] : tok->vocab_) tok->id_to_token_[id] = text;
    // Runs after the vocabulary loop so that an added token's content replaces the vocabulary text
    // under the same id.
    for (const auto& [text, id] : tok->added_) {
        tok->id_to_token_[id] = text;
        tok->is_added_[id] = true;
    }
    // Longest first, because encode keeps the first token it finds at a given position; equal
    // lengths keep their file order.
    std::stable_sort(tok->added_.begin(), tok->added_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

    auto cps = byte_to_codepoint();
    for (int b = 0; b < 256; ++b) {
        std::string ch;
        append_utf8(ch, cps[b]);
        // All 256 bytes get a way back for token_bytes, while byte_known_ marks only those with a
        // token of their own. The flag is needed because 0 is a valid id.
        tok->char_to_byte_[cps[b]] = static_cast<std::uint8_t>(b);
        if (auto it = tok->vocab_.find(ch); it != tok->vocab_.end()) {
            tok->byte_token_[b] = it->second;
            tok->byte_known_[b] = true;
        }
    }

    auto merges = model->find("merges");
    if (merges != model->end() && merges->is_array()) {
        std::uint32_t rank = 0;
        for (const auto& m : *merges) {
            std::string a, b;
            if (m.is_string()) {
                const auto& s = m.get_ref<const std::string&>();
                // The search starts at index 1, so the left piece has at least one character: `h
                // e` gives `h` and `e`.
                auto sp = s.find(' ', 1);
                if (sp == std::string::npos) return R::fail("tokenizer.json: malformed merge `" + s + "`");
                a = s.substr(0, sp);
                b = s.substr(sp + 1);
            } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
                a = m[0].get<std::string>();
                b = m[1].get<std::string>();
            } else {
                return R::fail("tokenizer.json: malformed merge");
            }
            auto ia = tok->vocab_.find(a), ib = tok->vocab_.find(b), ir = tok->vocab_.find(a + b);
            if (ia == tok->vocab_.end() || ib == tok->vocab_.end() || ir == tok->vocab_.end()) {
                // A skipped merge still uses up its rank, so ranks stay equal to positions in the
                // list.
                ++rank;
                continue;  // a merge whose pieces are not in the vocabulary can never apply
            }
            // If a pair is listed twice the first entry, with the lower rank, stays; rank goes up
            // either way.
            tok->merges_.try_emplace({ia->second, ib->second}, Merge{rank++, ir->second});
        }
    }

    if (auto norm = root.find("normalizer"); norm != root.end() && norm->is_object()) {
        auto type = norm->value("type", "");
        if (type == "NFC") {
            tok->nfc_ = true;
        } else if (type == "Sequence") {
            for (const auto& n : norm->value("normalizers", json::array()))
                if (n.is_object() && n.value("type", "") == "NFC") tok->nfc_ = true;
        }
    }
    // Without a regex split_ stays null and encode_plain treats the text as one piece; a regex
    // that does not compile fails the load.
    if (auto pre = root.find("pre_tokenizer"); pre != root.end())
        if (auto pattern = find_split_pattern(*pre)) {
            auto re = SplitRegex::compile(*pattern);
            if (!re) return R::fail(re.error());
            tok->split_ = std::move(re.value());
        }
    return tok;
}

// Starts from one symbol per known byte and joins neighbours by merge rank, then caches the ids
// under the piece's bytes.
void Tokenizer::encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const {
    {
        // The lock covers the lookup only, so merging runs unlocked. Two threads may work out the
        // same piece; both get the same ids, and the second emplace changes nothing.
        std::lock_guard lock(cache_mutex_);
        auto hit = cache_.find(std::string(piece));
        if (hit != cache_.end()) {
            out.insert(out.end(), hit->second.begin(), hit->second.end());
            return;
        }
    }
    std::vector<std::uint32_t> symbols;
    symbols.reserve(piece.size());
    for (unsigned char b : piece)
        if (byte_known_[b]) symbols.push_back(byte_token_[b]);
    // Merge the pair of lowest rank, leftmost first, until none applies.
    while (symbols.size() > 1) {
        std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max();
        std::size_t best_at = 0;
        std::uint32_t best_result = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto m = merges_.find({symbols[i], symbols[i + 1]});
            // The strict comparison keeps the leftmost of equal ranks: with one merge for (a, b),
            // the symbols a b a b become ab a b, then ab ab.
            if (m != merges_.end() && m->second.rank < best_rank) {
                best_rank = m->second.rank;
                best_at = i;
                best_result = m->second.result;
            }
        }
        if (best_rank == std::numeric_limits<std::uint32_t>::max()) break;
        symbols[best_at] = best_result;
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
    }
    // The ids must be copied out before the symbols are moved into the cache below.
    out.insert(out.end(), symbols.begin(), symbols.end());
    std::lock_guard lock(cache_mutex_);
    // Bounds the number of entries by dropping them all at once; the cost is only that pieces are
    // merged again.
    if (cache_.size() > 200000) cache_.clear();
    cache_.emplace(std::string(piece), std::move(symbols));
}

void Tokenizer::encode_plain(std::string_view text, std::vector<std::uint32_t>& out) const {
    if (text.empty()) return;
    // Both branches give valid UTF-8. The pieces from split are views into this string, so it has
    // to outlive the loop below.
    std::string normal = nfc_ ? nfc(text) : utf8_lossy(text);
    if (!split_) {
        encode_piece(normal, out);
        return;
    }
    for (auto piece : split_->split(normal)) encode_piece(piece, out);
}

// With an added token `<a>` of id 7, `hi<a>yo` gives the ids of `hi`, then 7, then the ids of
// `yo`. Added tokens skip normalization and merging.
std::vector<std::uint32_t> Tokenizer::encode(std::string_view text, bool match_special) const {
    std::vector<std::uint32_t> out;
    if (!match_special || added_.empty()) {
        encode_plain(text, out);
        return out;
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The earliest added token in the rest; at one place the longest wins.
        std::size_t best = std::string_view::npos;
        const std::pair<std::string, std::uint32_t>* hit = nullptr;
        for (const auto& a : added_) {
            auto at = text.find(a.first, pos);
            if (at != std::string_view::npos && (best == std::string_view::npos || at < best)) {
                best = at;
                hit = &a;
            }
        }
        if (!hit) {
            encode_plain(text.substr(pos), out);
            break;
        }
        encode_plain(text.substr(pos, best - pos), out);
        out.push_back(hit->second);
        pos = best + hit->first.size();
    }
    return out;
}

// Added tokens are stored as plain text and returned unchanged. Other tokens are stored in the
// byte-level alphabet, so a leading U+0120 comes back as a space. An id past the table gives an
// empty string.
std::string Tokenizer::token_bytes(std::uint32_t id) const {
    if (id >= id_to_token_.size()) return {};
    const std::string& t = id_to_token_[id];
    if (is_added_[id]) return t;
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(t.data());
    int32_t len = static_cast<int32_t>(t.size()), i = 0;
    while (i < len) {
        UChar32 c;
        // On malformed input c is negative; the cast makes it a huge number that is not in the
        // map, so it adds nothing.
        U8_NEXT(s, i, len, c);
        auto it = char_to_byte_.find(static_cast<std::uint32_t>(c));
        if (it != char_to_byte_.end()) out += static_cast<char>(it->second);
    }
    return out;
}

std::string Tokenizer::decode(const std::vector<std::uint32_t>& ids) const {
    std::string out;
    for (auto id : ids) out += token_bytes(id);
    return out;
}

// Added tokens are searched first, so they win over a vocabulary entry with the same text.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    for (const auto& [text, id] : added_)
        if (text == token) return id;
    if (auto it = vocab_.find(std::string(token)); it != vocab_.end()) return it->second;
    return std::nullopt;
}

std::string Utf8Stream::push(std::string_view bytes) {
    pending_.append(bytes);
    // Emit everything up to the start of an incomplete sequence at the end.
    std::size_t n = pending_.size();
    std::size_t cut = n;
    // An incomplete sequence has at most three bytes, so three steps back suffice. If all three
    // are continuation bytes, cut stays at the end. A lone C3 needs two bytes but has one, so it
    // is held until A9 arrives and both come out as é.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(pending_[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (c >= 0xC0 && need > back) cut = n - back;
        break;
    }
    std::string ready = utf8_lossy(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
    return ready;
}

// No more bytes will come, so a held-back partial character is replaced instead of kept. The
// stream is empty afterwards and can be used again.
std::string Utf8Stream::finish() {
    std::string rest = utf8_lossy(pending_);
    pending_.clear();
    return rest;
}

}  // namespace zevo::models::local_model
