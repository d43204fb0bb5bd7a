/*
 * Reads JSON text by recursive descent, either as any value or against a described type, and
 * reports what was wrong and where. One Reader walks the text with a single position; its
 * lower-level readers throw a Failure, the value reader around them fills in a line and column
 * where none is set, and run() turns it into an error result. Typed reading branches on the wanted
 * kind and calls itself for elements and fields, sharing the string, number and bracket code with
 * untyped reading. The float formatting at the end also serves the error texts.
 */
#include "base/json_strict.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

namespace zevo::base::json_strict {

namespace {

using ojson = nlohmann::ordered_json;

// The count is lowered before it is tested, so 127 nested lists or maps are read and the 128th is
// refused. This bounds the recursion of any() and typed(); skip_value() keeps its own stack and is
// not held to it.
constexpr int kRecursionLimit = 128;

// A failure inside the reader. Causes that come from type checks carry no
// position at first; the value reader that saw them places them where
// reading stopped.
struct Failure {
    std::string cause;
    // Once true, line and column are final: place_at() leaves such a failure alone.
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
};

Failure custom(std::string cause) { return Failure{std::move(cause)}; }

// ---- texts of what was found ------------------------------------------------

void append_utf8(std::string& out, std::uint32_t cp) {
    // The range decides the length, and the lead byte carries the top bits. U+20AC takes three
    // bytes: 0x20AC >> 12 is 2, giving E2, and the two lower groups of six bits give 82 and AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at s[i]; nullopt when it is not valid.
std::optional<std::uint32_t> decode_utf8(std::string_view s, std::size_t& i) {
    // The caller must pass an i inside s. On success i moves past the sequence; on failure it
    // stays put, so a caller that wants to go on has to step by itself.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    std::uint32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else return std::nullopt;
    // Tested before the loop reads ahead, so a sequence cut off by the end of the text is invalid
    // and is not read past.
    if (i + len > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. C0 80 has the right shape but
    // decodes to 0, below the 0x80 that two bytes must reach.
    static const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (!decode_utf8(s, i)) return false;
    return true;
}

// A string in double quotes as a debugging view writes it: quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto cp = decode_utf8(s, i);
        // A bad byte gives one replacement mark; stepping by a single byte lets the next good
        // sequence still be found.
        if (!cp) {
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0)) {
                    out += "\\u{";
                    bool started = false;
                    for (int shift = 20; shift >= 0; shift -= 4) {
                        unsigned d = (*cp >> shift) & 0xF;
                        if (d || started || shift == 0) {
                            out += hex[d];
                            started = true;
                        }
                    }
                    out += '}';
                } else {
                    append_utf8(out, *cp);
                }
        }
    }
    return out + "\"";
}

// ---- numbers as the reader found them ---------------------------------------

struct Number {
    // Tells which of the three values below counts. number() gives I64 only for values below zero,
    // so number_for() can refuse that kind outright for unsigned fields.
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

std::string number_text(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64: return "floating point `" + format_float(n.f) + "`";
    }
    return {};
}

// Returned for the caller to throw. The failure has no position yet, so it gets the place where
// reading stopped, which is behind the offending value if that was consumed.
Failure invalid_type(const std::string& found, const std::string& expected) {
    return custom("invalid type: " + found + ", expected " + expected);
}
Failure invalid_value(const std::string& found, const std::string& expected) {
    return custom("invalid value: " + found + ", expected " + expected);
}

const char* kind_text(Kind k) {
    switch (k) {
        case Kind::String: return "a string";
        case Kind::Bool: return "a boolean";
        case Kind::U8: return "u8";
        case Kind::U16: return "u16";
        case Kind::U32: return "u32";
        case Kind::U64: return "u64";
        case Kind::I32: return "i32";
        case Kind::I64: return "i64";
        case Kind::F64: return "f64";
        case Kind::Any: return "any valid JSON value";
        case Kind::Sequence: return "a sequence";
        case Kind::Map: return "a map";
        case Kind::Record: return "a record";
    }
    return "";
}

std::string expected_text(const Type& type) {
    if (type.kind == Kind::Record && type.record) return type.record->name;
    return kind_text(type.kind);
}

// Checks a number against an integer or float field; the JSON value it becomes.
ojson number_for(const Number& n, Kind kind) {
    // A float field also takes whole numbers, so 3 becomes 3.0; integers beyond 2^53 may be
    // rounded by the cast.
    if (kind == Kind::F64) {
        switch (n.kind) {
            case Number::Kind::U64: return static_cast<double>(n.u);
            case Number::Kind::I64: return static_cast<double>(n.i);
            case Number::Kind::F64: return n.f;
        }
    }
    // The spelling decides, not the value: 1.0 and 1e2 fail for an integer field. So does an
    // integer too large for 64 bits, which number() has already turned into a float.
    if (n.kind == Number::Kind::F64) throw invalid_type(number_text(n), kind_text(kind));
    const bool is_unsigned = kind == Kind::U8 || kind == Kind::U16 || kind == Kind::U32 || kind == Kind::U64;
    if (is_unsigned) {
        std::uint64_t max = kind == Kind::U8    ? 0xFF
                            : kind == Kind::U16 ? 0xFFFF
                            : kind == Kind::U32 ? 0xFFFFFFFFull
                                                : std::numeric_limits<std::uint64_t>::max();
        // A wrong sign or size is an invalid value, not an invalid type: 300 for a u8 field gives
        // "invalid value: integer `300`, expected u8".
        if (n.kind == Number::Kind::I64) throw invalid_value(number_text(n), kind_text(kind));
        if (n.u > max) throw invalid_value(number_text(n), kind_text(kind));
        return n.u;
    }
    std::int64_t min = kind == Kind::I32 ? std::numeric_limits<std::int32_t>::min()
                                         : std::numeric_limits<std::int64_t>::min();
    std::int64_t max = kind == Kind::I32 ? std::numeric_limits<std::int32_t>::max()
                                         : std::numeric_limits<std::int64_t>::max();
    if (n.kind == Number::Kind::U64) {
        // Compared as unsigned before the cast, so a large value cannot wrap into range:
        // 3000000000 fails for i32.
        if (n.u > static_cast<std::uint64_t>(max)) throw invalid_value(number_text(n), kind_text(kind));
        return static_cast<std::int64_t>(n.u);
    }
    if (n.i < min || n.i > max) throw invalid_value(number_text(n), kind_text(kind));
    return n.i;
}

// ---- the reader ---------------------------------------------------------------

class Reader {
public:
    // Keeps a view and no copy, so the text must outlive the reader. A reader serves one document,
    // since the position is not reset.
    Reader(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

    // The whole text must be this one value.
    template <class J>
    J parse_value_document() {
        J value = any<J>();
        end();
        return value;
    }

    ojson read_document(const Type& type) {
        ojson value = typed(type);
        end();
        return value;
    }

    void place(Failure& f) const { place_at(f, pos_); }

private:
    // -- positions and failures
    void place_at(Failure& f, std::size_t index) const {
        // The first placement wins. A failure passes through placed() at each enclosing value, and
        // without this test an outer value would overwrite the more exact inner position.
        if (f.positioned) return;
        const std::size_t i = std::min(index, s_.size());
        std::size_t start_of_line = 0;
        std::size_t line = 1;
        // Lines are counted only when a failure is placed. With index 5 in a text whose only
        // newline is byte 1, the line is 2 and the column 5 - 2 = 3, counted in bytes.
        for (std::size_t k = 0; k < i; ++k)
            if (s_[k] == '\n') {
                ++line;
                start_of_line = k + 1;
            }
        f.positioned = true;
        f.line = line;
        f.column = i - start_of_line;
    }
    // For a byte that was already consumed: the index equals the number of bytes taken, so the
    // column, counted from 1, is that of the last one.
    [[noreturn]] void error(std::string cause) const {
        Failure f{std::move(cause)};
        place_at(f, pos_);
        throw f;
    }
    // For a byte that was only looked at: one is added so that the column is that of the unread
    // byte, capped at the end of the text. With error() it would point one byte too early.
    [[noreturn]] void peek_error(std::string cause) const {
        Failure f{std::move(cause)};
        place_at(f, std::min(s_.size(), pos_ + 1));
        throw f;
    }
    // Runs a value reader; a failure without a place gets the current one.
    template <class F>
    auto placed(F&& fn) -> decltype(fn()) {
        // Caught by reference and rethrown with a bare throw, so the position written here travels
        // on with the same failure.
        try {
            return fn();
        } catch (Failure& f) {
            place(f);
            throw;
        }
    }

    // -- bytes
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    // The end of the text reads as 0, which is no digit, point or sign, so the number loops need
    // no end test. A real zero byte looks the same; where that matters, peek() is used.
    int peek_or_null() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0; }
    void eat() { ++pos_; }
    int next() { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }
    int whitespace() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++pos_;
            else break;
        }
        return peek();
    }
    static bool digit(int c) { return c >= '0' && c <= '9'; }

    // Whitespace may follow the value, but other text may not, so "{} x" fails instead of being
    // read as an empty map.
    void end() {
        if (whitespace() != -1) peek_error("trailing characters");
    }

    // The caller has already taken the first letter. A wrong byte is consumed before the failure,
    // so the column falls on it: "nulx" fails at column 4.
    void ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            int c = next();
            if (c == -1) error("EOF while parsing a value");
            if (c != static_cast<unsigned char>(*p)) error("expected ident");
        }
    }

    // -- nesting
    struct Depth {
        Reader& r;
        explicit Depth(Reader& reader) : r(reader) {
            if (--r.remaining_depth_ == 0) {
                // When a constructor throws, the destructor does not run, so the count has to be
                // put back here.
                ++r.remaining_depth_;
                r.peek_error("recursion limit exceeded");
            }
        }
        ~Depth() { ++r.remaining_depth_; }
    };

    // After a list or a map: the closing bracket. `quiet` only moves past what
    // it would accept, for placing an earlier failure.
    void end_seq(bool quiet) {
        // After seq() the next byte is known to be the closing bracket. The comma branch serves
        // the array form of a record, which stops after its last field: with two fields, "[1,2,3]"
        // gives "trailing characters" and "[1,2,]" gives "trailing comma".
        int c = whitespace();
        if (c == ']') {
            eat();
            return;
        }
        if (c == ',') {
            eat();
            int d = whitespace();
            // In quiet mode only the position moves; throwing here would replace the failure that
            // is being passed on.
            if (quiet) return;
            peek_error(d == ']' ? "trailing comma" : "trailing characters");
        }
        if (quiet) return;
        peek_error(c == -1 ? "EOF while parsing a list" : "expected `,` or `]`");
    }
    void end_map(bool quiet) {
        // The normal path arrives with the closing brace next, as next_key() stopped there without
        // taking it. When quiet, nothing but whitespace and that brace is passed.
        int c = whitespace();
        if (c == '}') {
            eat();
            return;
        }
        if (quiet) return;
        if (c == ',') peek_error("trailing comma");
        peek_error(c == -1 ? "EOF while parsing an object" : "trailing characters");
    }

    // Moves to the next element; false at the list's end.
    bool next_element(bool& first) {
        // The flag lets the opening element come without a comma and demands one before the
        // others. On true the element's first byte is still unread. On false the closing bracket
        // is too, so another call gives false again, which record() relies on.
        int c = whitespace();
        if (c == ']') return false;
        if (c == ',' && !first) {
            eat();
            c = whitespace();
        } else if (c != -1) {
            if (first) first = false;
            else peek_error("expected `,` or `]`");
        } else {
            peek_error("EOF while parsing a list");
        }
        // A closing bracket gets this far only after a comma, since the plain end returned above.
        if (c == ']') peek_error("trailing comma");
        if (c == -1) peek_error("EOF while parsing a value");
        return true;
    }

    // The next key of a map, or nullopt at its end.
    std::optional<std::string> next_key(bool& first) {
        // The key comes back decoded, with its closing quote taken and the colon still unread; the
        // entry function must call colon() before it reads the value.
        int c = whitespace();
        if (c == '}') return std::nullopt;
        if (c == ',' && !first) {
            eat();
            c = whitespace();
        } else if (c != -1) {
            if (first) first = false;
            else peek_error("expected `,` or `}`");
        } else {
            peek_error("EOF while parsing an object");
        }
        if (c == '"') {
            eat();
            return string_body();
        }
        if (c == '}') peek_error("trailing comma");
        if (c == -1) peek_error("EOF while parsing a value");
        peek_error("key must be a string");
    }

    void colon() {
        int c = whitespace();
        if (c == ':') {
            eat();
            return;
        }
        peek_error(c == -1 ? "EOF while parsing an object" : "expected `:`");
    }

    // -- strings
    std::uint16_t hex_escape() {
        // Starts after the "u". With fewer than four bytes left the position jumps to the end, so
        // the failure is placed there.
        if (s_.size() - pos_ < 4) {
            pos_ = s_.size();
            error("EOF while parsing a string");
        }
        std::uint16_t n = 0;
        bool ok = true;
        // All four bytes are looked at and taken even when one is bad, so the failure is placed at
        // the end of the whole escape.
        for (int k = 0; k < 4; ++k) {
            const char c = s_[pos_ + k];
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (v < 0) ok = false;
            else n = static_cast<std::uint16_t>((n << 4) | v);
        }
        pos_ += 4;
        if (!ok) error("invalid escape");
        return n;
    }
    int peek_or_eof() {
        int c = peek();
        if (c == -1) error("EOF while parsing a string");
        return c;
    }
    void escape(std::string& out) {
        int c = next();
        if (c == -1) error("EOF while parsing a string");
        switch (c) {
            case '"': out += '"'; return;
            case '\\': out += '\\'; return;
            case '/': out += '/'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'u': break;
            default: error("invalid escape");
        }
        std::uint32_t n = hex_escape();
        // A low half cannot come first: surrogates stand for a character only as a high half
        // followed by a low one.
        if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return;
        }
        if (peek_or_eof() != '\\') {
            eat();
            error("unexpected end of hex escape");
        }
        eat();
        if (peek_or_eof() != 'u') {
            eat();
            error("unexpected end of hex escape");
        }
        eat();
        std::uint32_t n2 = hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
        // Each half carries ten bits of the offset above 0x10000. For D83D and DE00, 0x3D << 10 is
        // 0xF400, joined with 0x200 it is 0xF600, and the sum is U+1F600.
        append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }
    // Moves to the next quote, backslash or control character of a string.
    char to_special() {
        // Bytes from 0x80 up are passed over unchecked; string_body() checks the UTF-8 of the
        // whole text afterwards.
        while (pos_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ == s_.size()) error("EOF while parsing a string");
        return s_[pos_];
    }
    // After the opening quote: the decoded text.
    std::string string_body() {
        std::string out;
        // Marks the first byte not yet copied. Plain runs are appended in one piece, and after an
        // escape the mark must move to the new position, or the raw escape would be copied as
        // well.
        std::size_t start = pos_;
        for (;;) {
            const char c = to_special();
            if (c == '"') {
                out.append(s_.substr(start, pos_ - start));
                ++pos_;
                // Runs on the finished text after the closing quote is taken, so the failure is
                // placed at that quote and not at the bad byte.
                if (!valid_utf8(out)) error("invalid unicode code point");
                return out;
            }
            if (c == '\\') {
                out.append(s_.substr(start, pos_ - start));
                ++pos_;
                escape(out);
                start = pos_;
                continue;
            }
            ++pos_;
            error("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    // -- numbers (after a '-' when negative)
    Number number(bool positive, std::size_t begin) {
        // begin is the index of the number's first byte, minus sign included, because strtod gets
        // that whole slice below.
        int c = next();
        if (c == -1) error("EOF while parsing a value");
        std::uint64_t sig = 0;
        bool overflow = false;
        if (c == '0') {
            // A leading zero must be the only digit before a point or exponent: 0.5 is read, 05 is
            // not.
            if (digit(peek_or_null())) peek_error("invalid number");
        } else if (c >= '1' && c <= '9') {
            sig = static_cast<std::uint64_t>(c - '0');
            while (digit(peek_or_null())) {
                const auto d = static_cast<std::uint64_t>(peek_or_null() - '0');
                // Tests before multiplying whether sig * 10 + d still fits. With sig
                // 1844674407370955161, a 5 gives exactly the 64-bit maximum, while a 6 lowers the
                // limit to 1844674407370955160 and overflows. The remaining digits are still
                // taken, and the number is read as a float.
                if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                if (!overflow) sig = sig * 10 + d;
                eat();
            }
        } else {
            error("invalid number");
        }
        bool is_float = overflow;
        if (peek_or_null() == '.') {
            is_float = true;
            eat();
            bool any = false;
            while (digit(peek_or_null())) {
                eat();
                any = true;
            }
            // A point needs a digit after it. "1." at the end of the text is reported as cut off,
            // "1.x" as an invalid number.
            if (!any) {
                if (peek() != -1) peek_error("invalid number");
                peek_error("EOF while parsing a value");
            }
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            is_float = true;
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            int d = next();
            if (d == -1) error("EOF while parsing a value");
            if (!digit(d)) error("invalid number");
            while (digit(peek_or_null())) eat();
        }
        Number n;
        if (!is_float) {
            if (positive) {
                n.kind = Number::Kind::U64;
                n.u = sig;
                return n;
            }
            // Negative integers down to -2^63 stay exact. That last one is set directly, since
            // +2^63 does not fit the signed type that would be negated. What is left becomes a
            // float: -0, which keeps its sign that way, and values below the 64-bit range.
            if (sig >= 1 && sig <= (std::uint64_t{1} << 63)) {
                n.kind = Number::Kind::I64;
                n.i = sig == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(sig);
                return n;
            }
            n.kind = Number::Kind::F64;
            n.f = -static_cast<double>(sig);
            return n;
        }
        // strtod needs a terminated string, which a view into the text is not.
        std::string text(s_.substr(begin, pos_ - begin));
        n.kind = Number::Kind::F64;
        n.f = std::strtod(text.c_str(), nullptr);
        // 1e400 is refused here; a number too small for a double is not.
        if (std::isinf(n.f)) error("number out of range");
        return n;
    }
    Number number_at_peek() {
        const std::size_t begin = pos_;
        if (peek() == '-') {
            eat();
            return number(false, begin);
        }
        return number(true, begin);
    }

    // -- skipping a value that no field takes: well-formed, any depth
    void skip_number() {
        // Checks the form but builds no value, so there is no range test: 1e400 passes in a
        // skipped field, although number() refuses it.
        if (peek() == '-') eat();
        int c = next();
        if (c == '0') {
            if (digit(peek_or_null())) peek_error("invalid number");
        } else if (c >= '1' && c <= '9') {
            while (digit(peek_or_null())) eat();
        } else {
            error("invalid number");
        }
        if (peek_or_null() == '.') {
            eat();
            bool any = false;
            while (digit(peek_or_null())) {
                eat();
                any = true;
            }
            if (!any) peek_error("invalid number");
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            int d = next();
            if (!digit(d)) error("invalid number");
            while (digit(peek_or_null())) eat();
        }
    }
    void skip_string() {
        // Begins after the opening quote. Escapes are checked for their form only; surrogate
        // pairing and UTF-8 are not looked at, as the text is dropped.
        for (;;) {
            const char c = to_special();
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c != '\\') error("control character (\\u0000-\\u001F) found while parsing a string");
            ++pos_;
            int e = next();
            if (e == -1) error("EOF while parsing a string");
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': hex_escape(); break;
                default: error("invalid escape");
            }
        }
    }
    void skip_value() {
        // Open brackets are kept here instead of on the call stack, so nesting does not deepen the
        // recursion. enclosing is the bracket directly around the value being read; the string
        // holds those further out.
        std::string stack;  // the open brackets
        std::optional<char> enclosing;
        // For {"a":[1,2]} the brace is opened and its key read; the square bracket pushes the
        // brace onto the stack; 1 and 2 are read with the square bracket as enclosing; its end
        // pops the brace, and the closing brace, met with an empty stack, ends the walk.
        for (;;) {
            int c = whitespace();
            if (c == -1) peek_error("EOF while parsing a value");
            std::optional<char> frame;
            switch (c) {
                case 'n': eat(); ident("ull"); break;
                case 't': eat(); ident("rue"); break;
                case 'f': eat(); ident("alse"); break;
                case '-': case '0': case '1': case '2': case '3': case '4':
                case '5': case '6': case '7': case '8': case '9': skip_number(); break;
                case '"': eat(); skip_string(); break;
                case '[':
                case '{':
                    if (enclosing) stack += *enclosing;
                    enclosing.reset();
                    eat();
                    frame = static_cast<char>(c);
                    break;
                default: peek_error("expected value");
            }
            // Right after an opening bracket a comma is wrong and a closing bracket is fine; after
            // a value one of the two has to follow.
            bool accept_comma;
            char open;
            if (frame) {
                accept_comma = false;
                open = *frame;
            } else if (enclosing) {
                accept_comma = true;
                open = *enclosing;
                enclosing.reset();
            } else if (!stack.empty()) {
                accept_comma = true;
                open = stack.back();
                stack.pop_back();
            } else {
                return;
            }
            for (;;) {
                int d = whitespace();
                if (d == ',' && accept_comma) {
                    eat();
                    break;
                }
                // Closing a bracket completes a value of the next one out, so the loop goes on
                // with that one and can close several in a row, as in "]]".
                if ((d == ']' && open == '[') || (d == '}' && open == '{')) {
                    eat();
                    if (stack.empty()) return;
                    open = stack.back();
                    stack.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (d == -1) peek_error(open == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (accept_comma) peek_error(open == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            // In a map the key and colon are taken here, so the outer loop starts at a value for
            // both kinds of bracket.
            if (open == '{') {
                int k = whitespace();
                if (k == -1) peek_error("EOF while parsing an object");
                if (k != '"') peek_error("key must be a string");
                eat();
                skip_string();
                colon();
            }
            enclosing = open;
        }
    }

    // What was found where another type was expected; reads it first (not
    // arrays and objects).
    Failure found_instead(const std::string& expected) {
        // Whitespace must already be skipped. Scalars are consumed, so the failure is placed
        // behind them; a list or map is left at its bracket. The string "x" in a u8 field gives:
        // invalid type: string "x", expected u8. A malformed value throws its own error instead of
        // returning.
        switch (peek_or_null()) {
            case 'n': eat(); ident("ull"); return invalid_type("null", expected);
            case 't': eat(); ident("rue"); return invalid_type("boolean `true`", expected);
            case 'f': eat(); ident("alse"); return invalid_type("boolean `false`", expected);
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                return invalid_type(number_text(number_at_peek()), expected);
            case '"': eat(); return invalid_type("string " + debug_quoted(string_body()), expected);
            case '[': return invalid_type("sequence", expected);
            case '{': return invalid_type("map", expected);
            default: peek_error("expected value");
        }
    }

    // -- any value
    template <class J>
    J any() {
        int c = whitespace();
        if (c == -1) peek_error("EOF while parsing a value");
        return placed([&]() -> J {
            switch (c) {
                case 'n': eat(); ident("ull"); return J(nullptr);
                case 't': eat(); ident("rue"); return J(true);
                case 'f': eat(); ident("alse"); return J(false);
                case '"': eat(); return J(string_body());
                case '[': {
                    J out = J::array();
                    seq([&] { out.push_back(any<J>()); });
                    return out;
                }
                case '{': {
                    J out = J::object();
                    map([&](std::string key) {
                        // Tested before the colon and value are read. Without the option a
                        // repeated key is no error, and the later value replaces the earlier one.
                        if (options_.refuse_duplicate_keys && out.contains(key))
                            throw custom("duplicate field `" + key + "`");
                        colon();
                        J value = any<J>();
                        out[key] = std::move(value);
                    });
                    return out;
                }
                default:
                    if (c == '-' || digit(c)) {
                        Number n = number_at_peek();
                        if (n.kind == Number::Kind::U64) return J(n.u);
                        if (n.kind == Number::Kind::I64) return J(n.i);
                        return J(n.f);
                    }
                    peek_error("expected value");
            }
        });
    }

    // A list at '[': element() for each element.
    template <class F>
    void seq(F&& element) {
        {
            // The depth test stands outside the try: when it fails, the opening bracket has not
            // been taken, so there is no end to look for.
            Depth depth(*this);
            eat();
            bool first = true;
            try {
                while (next_element(first)) element();
            } catch (Failure&) {
                end_seq(true);
                throw;
            }
        }
        end_seq(false);
    }
    // A map at '{': entry(key) for each key (the entry reads the colon and value).
    template <class F>
    void map(F&& entry) {
        {
            Depth depth(*this);
            eat();
            bool first = true;
            try {
                while (auto key = next_key(first)) entry(std::move(*key));
            } catch (Failure&) {
                // A duplicate-key failure has no position yet. Passing whitespace and a closing
                // brace, if they come next, settles where the enclosing placed() puts it; a
                // failure that is already placed keeps its position.
                end_map(true);
                throw;
            }
        }
        end_map(false);
    }

    // -- typed values
    ojson typed(const Type& type) {
        int c = whitespace();
        if (c == -1) peek_error("EOF while parsing a value");
        const std::string expected = expected_text(type);
        return placed([&]() -> ojson {
            switch (type.kind) {
                // Read through the key-sorting type first, so free-form maps come out with sorted
                // keys whatever order the text had.
                case Kind::Any: return ojson(any<nlohmann::json>());
                case Kind::String:
                    if (c != '"') throw found_instead(expected);
                    eat();
                    return string_body();
                case Kind::Bool:
                    if (c == 't') {
                        eat();
                        ident("rue");
                        return true;
                    }
                    if (c == 'f') {
                        eat();
                        ident("alse");
                        return false;
                    }
                    throw found_instead(expected);
                case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64:
                case Kind::I32: case Kind::I64: case Kind::F64:
                    // Tested up front so that number() is entered only at a number; other values
                    // get a type error that names what was found.
                    if (c != '-' && !digit(c)) throw found_instead(expected);
                    return number_for(number_at_peek(), type.kind);
                case Kind::Sequence: {
                    if (c != '[') throw found_instead(expected);
                    ojson out = ojson::array();
                    // Without an element type, elements of any kind are accepted.
                    const Type element = type.element ? *type.element : Type(Kind::Any);
                    seq([&] { out.push_back(typed(element)); });
                    return out;
                }
                case Kind::Map: {
                    if (c != '{') throw found_instead(expected);
                    // Keys are sorted here too, and a repeated key is not refused: the later value
                    // wins.
                    nlohmann::json out = nlohmann::json::object();
                    const Type element = type.element ? *type.element : Type(Kind::Any);
                    map([&](std::string key) {
                        colon();
                        out[key] = typed(element);
                    });
                    return ojson(out);
                }
                case Kind::Record: return record(*type.record, c);
            }
            throw found_instead(expected);
        });
    }

    ojson field_value(const Field& field, bool& absent) {
        absent = false;
        // An explicit null counts as a missing optional field, and the flag tells the caller to
        // leave the key out. Fields of other presence hand null to typed(), which refuses it
        // unless the field takes any value.
        if (field.presence == Presence::Optional && whitespace() == 'n') {
            eat();
            ident("ull");
            absent = true;
            return nullptr;
        }
        return typed(field.type);
    }

    ojson record(const Schema& schema, int c) {
        // The array form gives the values in schema order without keys. Where the schema does not
        // allow it, the bracket falls through to the type error below.
        if (c == '[' && schema.accept_array) {
            ojson out = ojson::object();
            std::size_t taken = 0;
            auto count_text = [&] {
                std::size_t n = schema.fields.size();
                return schema.name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
            };
            {
                Depth depth(*this);
                eat();
                bool first = true;
                try {
                    for (; taken < schema.fields.size(); ++taken) {
                        const Field& field = schema.fields[taken];
                        if (!next_element(first)) {
                            // The list may end early when the fields left over are not required.
                            // The closing bracket stays unread, so each remaining field comes back
                            // here and is tested. With three required fields, "[1,2]" gives
                            // "invalid length 2".
                            if (field.presence == Presence::Required)
                                throw custom("invalid length " + std::to_string(taken) + ", expected " + count_text());
                            continue;
                        }
                        bool absent = false;
                        ojson value = field_value(field, absent);
                        if (!absent) out[field.key] = std::move(value);
                    }
                } catch (Failure&) {
                    // Passes the closing bracket, so an invalid length is placed behind the list.
                    end_seq(true);
                    throw;
                }
            }
            end_seq(false);
            return out;
        }
        if (c != '{') throw found_instead(schema.name);
        // seen marks a field whose key occurred, present one that had a value. Both are needed: an
        // optional null must count for the duplicate test but not appear in the result.
        std::vector<bool> seen(schema.fields.size(), false);
        std::vector<ojson> values(schema.fields.size());
        std::vector<bool> present(schema.fields.size(), false);
        map([&](std::string key) {
            std::size_t index = schema.fields.size();
            // Takes the first field whose key or alias matches. An alias leads to the same index,
            // so a key and its alias in one map count as a duplicate.
            for (std::size_t k = 0; k < schema.fields.size() && index == schema.fields.size(); ++k) {
                const Field& f = schema.fields[k];
                if (f.key == key || std::find(f.aliases.begin(), f.aliases.end(), key) != f.aliases.end()) index = k;
            }
            // Unknown keys are no error and may repeat; their values must be well-formed but may
            // nest to any depth.
            if (index == schema.fields.size()) {
                colon();
                skip_value();
                return;
            }
            const Field& field = schema.fields[index];
            if (seen[index]) throw custom("duplicate field `" + field.key + "`");
            colon();
            bool absent = false;
            values[index] = field_value(field, absent);
            seen[index] = true;
            present[index] = !absent;
        });
        // Missing fields are reported after the closing brace.
        for (std::size_t k = 0; k < schema.fields.size(); ++k)
            if (!seen[k] && schema.fields[k].presence == Presence::Required)
                throw custom("missing field `" + schema.fields[k].key + "`");
        // Filled in schema order under the main key, whatever order or alias the text used. An
        // optional null and a missing field look alike afterwards: neither has a key.
        ojson out = ojson::object();
        for (std::size_t k = 0; k < schema.fields.size(); ++k)
            if (present[k]) out[schema.fields[k].key] = std::move(values[k]);
        return out;
    }

    std::string_view s_;
    ParseOptions options_;
    // Index of the next unread byte, from 0 to the size of the text.
    std::size_t pos_ = 0;
    int remaining_depth_ = kRecursionLimit;
};

std::string message_of(const Failure& f) {
    if (!f.positioned) return f.cause;
    return f.cause + " at line " + std::to_string(f.line) + " column " + std::to_string(f.column);
}

template <class Fn>
auto run(Fn&& fn) -> Result<decltype(fn())> {
    // Here a Failure becomes an error result; exceptions of other types, such as a failed
    // allocation, pass through.
    try {
        return fn();
    } catch (Failure& f) {
        return make_error(message_of(f));
    }
}

}  // namespace

Type sequence_of(Type element) {
    Type t(Kind::Sequence);
    // Copies of the type share one element description, which is const so that no copy can change
    // it for the others.
    t.element = std::make_shared<const Type>(std::move(element));
    return t;
}

Type map_of(Type element) {
    Type t(Kind::Map);
    t.element = std::make_shared<const Type>(std::move(element));
    return t;
}

Type record_of(Schema schema) { return record_of(std::make_shared<const Schema>(std::move(schema))); }

Type record_of(std::shared_ptr<const Schema> schema) {
    Type t(Kind::Record);
    t.record = std::move(schema);
    return t;
}

Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options) {
    return run([&] { return Reader(text, options).parse_value_document<nlohmann::json>(); });
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options) {
    return run([&] { return Reader(text, options).parse_value_document<nlohmann::ordered_json>(); });
}

Result<nlohmann::ordered_json> read(std::string_view text, const Type& type) {
    return run([&] { return Reader(text, {}).read_document(type); });
}

Result<nlohmann::ordered_json> read_record(std::string_view text, const Schema& schema) {
    Type type(Kind::Record);
    // Borrows the caller's schema: the deleter does nothing, as the schema is not ours to free.
    // This works because the type does not outlive the call.
    type.record = std::shared_ptr<const Schema>(&schema, [](const Schema*) {});
    return read(text, type);
}

Result<nlohmann::ordered_json> read_record_value(const nlohmann::json& value, const Schema& schema) {
    // Goes through text so that parsed values meet the same rules and messages as text that is
    // read directly.
    auto r = read_record(value.dump(), schema);
    if (r.ok()) return r;
    // A value that is already parsed has no text to point into.
    std::string message = r.error();
    // Searches from the end, because a quoted string in the cause may contain the same words.
    auto at = message.rfind(" at line ");
    if (at != std::string::npos) message.resize(at);
    return make_error(message);
}

// Uses the wording of found_instead() and number_text(), so messages about parsed values match
// those of the reader.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
        case nlohmann::json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {

// Lays out the shortest scientific form `sci` ("d.ddde±x") of a finite,
// positive value: plain decimals while the decimal point falls within
// (low, high], an exponent beyond.
std::string layout_shortest(std::string_view sci, int low, int high) {
    auto e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    // The copy gives atoi its terminator. A sign and leading zeros are accepted, so "+03" is 3.
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    const int length = static_cast<int>(digits.size());
    // For 1234.5 the input is 1.2345e+03: digits 12345, length 5, k = 3 - 4 = -1 and kk = 4, so
    // the point goes after the fourth digit.
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // place of the decimal point
    std::string out;
    // Whole numbers get their zeros and a ".0", which keeps them floats when read back: 1500 has
    // digits 15 and k = 2, giving 1500.0.
    if (k >= 0 && kk <= high) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= high) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > low && kk <= 0) {
        // 0.00015 has digits 15 and kk = -3, so three zeros stand before them.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        // A single digit takes no point: 1e20, against 1.5e20 below. kk - 1 is the original
        // exponent, written without a plus sign or padding.
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

template <class F>
std::string format_shortest(F value, int low, int high) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    // signbit() also sees negative zero, which a comparison would miss, so that comes out as -0.0.
    // The layout needs a positive value.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) return out + "0.0";
    // Shortest digits that read back to the same value, and their exponent.
    char buf[64];
    // No terminator is written, so the length comes from res.ptr. The scientific form is required,
    // as layout_shortest() looks for the "e".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return out + layout_shortest(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), low, high);
}

}  // namespace

// Plain decimals from 1e-5 up to below 1e16: 1e15 has kk = 16 and is written 1000000000000000.0,
// while 1e16 has kk = 17 and stays 1e16.
std::string format_float(double value) { return format_shortest(value, -5, 16); }

std::string format_f32(float value) { return format_shortest(value, -6, 13); }

}  // namespace zevo::base::json_strict
