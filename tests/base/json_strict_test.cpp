/*
 * Feeds JSON text to the strict reader and compares the exact outcome, wording and position
 * included, with fixed strings. Two helpers turn a result into a single string, so accepted and
 * refused inputs can share one table: one helper reads text against a record schema, the other
 * parses free-form JSON. Further tests cover number kinds, float formatting, nesting depth, nested
 * records and maps, and reading a value that is already parsed.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_strict.hpp"

using namespace zevo::base::json_strict;

namespace {

// One schema holds the three presence rules, an alias and a sequence, so the record cases can
// share it. The function-local static is built once and outlives the tests, which keeps the
// returned reference valid as a default argument. Declared order matters twice: accepted output is
// written in it, and the array form fills the fields by it.
const Schema& ask_req() {
    static const Schema schema{
        "struct AskReq",
        {
            Field("prompt", Kind::String),
            Field("model", Kind::String, Presence::Optional),
            Field("max_tokens", Kind::U32, Presence::Optional),
            Field("stream", Kind::Bool, Presence::Defaulted),
            Field("tags", sequence_of(Kind::String), Presence::Defaulted),
            Field("active_file", Kind::String, Presence::Optional).alias("activeFile"),
        },
    };
    return schema;
}

// Success becomes "ok: " plus the compact dump, failure the bare message. A body that is wrongly
// accepted therefore shows what was read, not just a failed boolean.
std::string record_error(const std::string& text, const Schema& schema = ask_req()) {
    auto r = read_record(text, schema);
    return r.ok() ? "ok: " + r->dump() : r.error();
}

// The empty default options are the lenient ones: a repeated key is accepted and the later value
// stays.
std::string parse_error(const std::string& text, ParseOptions options = {}) {
    auto r = parse(text, options);
    return r.ok() ? "ok: " + r->dump() : r.error();
}

// The depth counts brackets on each side, so nested(2, '[', ']') gives "[[]]". It must not be
// negative: the cast would turn -1 into a huge length.
std::string nested(int depth, char open, char close, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(depth), open) + inner + std::string(static_cast<std::size_t>(depth), close);
}

}  // namespace

// A duplicate is found by field, not by spelling: activeFile after active_file is refused under
// the declared name. The check comes once the reader has gone past the blanks in front of the
// colon, which is why two spaces there move the column from 22 to 24.
TEST(JsonStrict, RecordMessagesAndPositions) {
    // Integers outside the field's range are an invalid value, such as 4294967296, one past the
    // top of u32. Anything read as floating point is an invalid type instead, even when it is
    // whole: 1e2 is not converted to 100, and -0 counts as a float because an integer cannot keep
    // its sign.
    struct Case {
        // Raw literals pass a backslash on to the reader, so \x arrives as two characters. The
        // control character case needs an ordinary literal, where \x01 becomes the byte itself.
        std::string body;
        // An accepted record lists just the fields that were given. A missing Defaulted field is
        // not filled in: {"prompt":"a"} comes back without stream or tags.
        std::string message;
    };
    // Columns count bytes from 1, and empty input gives 0. In {"prompt":5} the digit is byte 11
    // and the error says 11, since a scalar is read before it is judged. In {"prompt":[1,2]} the
    // bracket is also byte 11 but the error says 10, because a container of the wrong type is
    // refused before it is entered. A missing field shows up at the closing brace, when no more
    // keys can come.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `prompt` at line 1 column 2"},
        {R"({"prompt":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {"null", "invalid type: null, expected struct AskReq at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct AskReq at line 1 column 4"},
        {R"("hi")", "invalid type: string \"hi\", expected struct AskReq at line 1 column 4"},
        {"12", "invalid type: integer `12`, expected struct AskReq at line 1 column 2"},
        {R"({"prompt":"a","prompt":"b"})", "duplicate field `prompt` at line 1 column 22"},
        {R"({"prompt":"a","prompt"  :"b"})", "duplicate field `prompt` at line 1 column 24"},
        {R"({"prompt":"a","active_file":"x","activeFile":"y"})", "duplicate field `active_file` at line 1 column 44"},
        {R"({"prompt":"a"} x)", "trailing characters at line 1 column 16"},
        {R"({"prompt":"a",})", "trailing comma at line 1 column 15"},
        {R"({"prompt":"\x"})", "invalid escape at line 1 column 13"},
        {"{\"prompt\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"prompt":[1,2]})", "invalid type: sequence, expected a string at line 1 column 10"},
        {R"({"prompt":{}})", "invalid type: map, expected a string at line 1 column 10"},
        {R"({"prompt")", "EOF while parsing an object at line 1 column 9"},
        {R"({"prompt":)", "EOF while parsing a value at line 1 column 10"},
        {R"({"prompt":"ab)", "EOF while parsing a string at line 1 column 13"},
        {R"({"prompt":"a")", "EOF while parsing an object at line 1 column 13"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"prompt" "a"})", "expected `:` at line 1 column 11"},
        {R"({"prompt":"a" "b":1})", "expected `,` or `}` at line 1 column 15"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({,})", "key must be a string at line 1 column 2"},
        {"{\n  \"prompt\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 13"},
        // Numbers against the field's range.
        {R"({"prompt":"a","max_tokens":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 29"},
        {R"({"prompt":"a","max_tokens":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
        {R"({"prompt":"a","max_tokens":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 30"},
        {R"({"prompt":"a","max_tokens":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 29"},
        {R"({"prompt":"a","max_tokens":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 30"},
        {R"({"prompt":"a","max_tokens":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 30"},
        {R"({"prompt":"a","max_tokens":01})", "invalid number at line 1 column 29"},
        // Null: absent for Optional fields, refused for Defaulted ones.
        {R"({"prompt":"a","model":null,"max_tokens":null})", R"(ok: {"prompt":"a"})"},
        {R"({"prompt":"a","stream":null})", "invalid type: null, expected a boolean at line 1 column 27"},
        {R"({"prompt":null})", "invalid type: null, expected a string at line 1 column 14"},
        {R"({"prompt":"a","stream":"say \"hi\"\n"})",
         "invalid type: string \"say \\\"hi\\\"\\n\", expected a boolean at line 1 column 37"},
        {R"({"prompt":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string at line 1 column 27"},
        {R"({"prompt":"a","tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 24"},
        {R"({"prompt":"a","tags":["x",]})", "trailing comma at line 1 column 27"},
        // Unknown keys: skipped whatever they hold, as long as it is well-formed.
        {R"({"zzz":{"deep":[1,{"x":null}]},"prompt":"a","n":-1.5e3})", R"(ok: {"prompt":"a"})"},
        {R"({"prompt":"a","x":[1,}})", "expected value at line 1 column 22"},
        {R"({"prompt":"a","x":"\ud800"})", R"(ok: {"prompt":"a"})"},
        {R"({"prompt":"a","x":1.})", "invalid number at line 1 column 21"},
        {R"({"prompt":"a","x":{"k" 1}})", "expected `:` at line 1 column 24"},
        // Aliases and escaped keys name the same field.
        {R"({"activeFile":"f.rs","pro\u006dpt":"p"})", R"(ok: {"prompt":"p","active_file":"f.rs"})"},
        // The array form: fields in declared order.
        {R"(["hi"])", R"(ok: {"prompt":"hi"})"},
        {R"(["hi",null,7,true,["t"],"f"])",
         R"(ok: {"prompt":"hi","max_tokens":7,"stream":true,"tags":["t"],"active_file":"f"})"},
        {"[]", "invalid length 0, expected struct AskReq with 6 elements at line 1 column 2"},
        {R"(["hi",null,7,true,["t"],"f","extra"])", "trailing characters at line 1 column 29"},
    };
    // In the array form ["hi"] passes because the five fields after prompt may be absent, while []
    // lacks the required one and is reported by its length. A seventh element is trailing
    // characters at its first byte, column 29.
    for (const auto& c : cases) EXPECT_EQ(record_error(c.body), c.message) << c.body;
}

TEST(JsonStrict, SyntaxMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e999", "number out of range at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12zz")", "invalid escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\n1,\n\n  x]", "expected value at line 4 column 3"},
        // Accepted forms.
        {R"("\ud83d\ude00 \u00e9 \/")", "ok: \"\xF0\x9F\x98\x80 \xC3\xA9 /\""},
        {" [ 1 , -2 , 3.5 , 18446744073709551615 , -9223372036854775808 ] ",
         "ok: [1,-2,3.5,18446744073709551615,-9223372036854775808]"},
        {R"({"b":1,"a":[true,false,null]})", R"(ok: {"a":[true,false,null],"b":1})"},
        {R"({"a":1,"a":2})", R"(ok: {"a":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;

    // With the flag set, the text that gave {"a":2} in the table is refused at byte 10, the end of
    // the second key.
    EXPECT_EQ(parse_error(R"({"a":1,"a":2})", ParseOptions{true}), "duplicate field `a` at line 1 column 10");
    // The input's key order survives here. Plain parsing sorts the keys, because nlohmann's
    // default object is a sorted map.
    auto ordered = parse_ordered(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

TEST(JsonStrict, NumberKinds) {
    // The first two numbers are one step outside the 64-bit integers, 2^64 and -2^63 - 1. They
    // become floats and lose precision, but they neither wrap round nor fail.
    auto r = parse("[18446744073709551616, -9223372036854775809, 5, -5]");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE((*r)[0].is_number_float());
    EXPECT_TRUE((*r)[1].is_number_float());
    // The narrower check is needed for 5, since is_number_integer holds for unsigned values as
    // well.
    EXPECT_TRUE((*r)[2].is_number_unsigned());
    EXPECT_TRUE((*r)[3].is_number_integer());

    const Schema numbers{"struct N",
                         {Field("a", Kind::U8, Presence::Optional), Field("b", Kind::I64, Presence::Optional),
                          Field("c", Kind::F64, Presence::Optional), Field("d", Kind::U64, Presence::Optional),
                          Field("e", Kind::I32, Presence::Optional)}};
    // The integer fields sit at an end of their range, so an off-by-one in a limit shows up here.
    // An integer is accepted for F64 and widened: 3 comes back as 3.0.
    EXPECT_EQ(record_error(R"({"a":255,"b":-9223372036854775808,"c":3,"d":18446744073709551615,"e":-2147483648})", numbers),
              R"(ok: {"a":255,"b":-9223372036854775808,"c":3.0,"d":18446744073709551615,"e":-2147483648})");
    EXPECT_EQ(record_error(R"({"a":256})", numbers), "invalid value: integer `256`, expected u8 at line 1 column 8");
    // 2^63 is too large for i64 but still fits an unsigned 64-bit integer, so it stays an integer
    // and the complaint is about its value.
    EXPECT_EQ(record_error(R"({"b":9223372036854775808})", numbers),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24");
    // 2^64 has already become a float by the time the field is checked, so the complaint is about
    // the type, with the rounded digits.
    EXPECT_EQ(record_error(R"({"d":18446744073709551616})", numbers),
              "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25");
    EXPECT_EQ(record_error(R"({"e":2147483648})", numbers),
              "invalid value: integer `2147483648`, expected i32 at line 1 column 15");
    EXPECT_EQ(record_error(R"({"c":true})", numbers), "invalid type: boolean `true`, expected f64 at line 1 column 9");
}

TEST(JsonStrict, FloatTexts) {
    // The switch to exponents lies between 1e15 and 1e16 at the top and between 1e-5 and 1e-6 at
    // the bottom. Whole numbers in plain form end in ".0", so they still read as floats.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.5, "1.5"},       {1000.0, "1000.0"},          {1e16, "1e16"},  {1.5e16, "1.5e16"},
        {1e15, "1000000000000000.0"}, {0.001, "0.001"}, {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
        {1e-7, "1e-7"},     {1.25e-7, "1.25e-7"},        {-0.0, "-0.0"},  {0.0, "0.0"},
        {1e300, "1e300"},   {123.456, "123.456"},       {0.1, "0.1"},    {-2.5, "-2.5"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;
    // A float's own shortest digits, with its narrower plain-decimal range.
    const std::vector<std::pair<float, std::string>> f32_cases = {
        {0.1f, "0.1"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {1e12f, "1000000000000.0"}, {1e13f, "1e13"},
        {123456789.0f, "123456790.0"}, {-0.0f, "-0.0"}, {3.4028235e38f, "3.4028235e38"},
    };
    // 123456789.0f is stored as 123456792. The shortest digits that lead back to the same float
    // are 12345679, and a zero fills the last place. Going through double would print the stored
    // value instead.
    for (const auto& [value, text] : f32_cases) EXPECT_EQ(format_f32(value), text) << value;
    EXPECT_EQ(describe(nlohmann::json("a\"b\\c\x01")), "string \"a\\\"b\\\\c\\u{1}\"");
    EXPECT_EQ(describe(nlohmann::json::array()), "sequence");
    EXPECT_EQ(describe(nlohmann::json(nullptr)), "null");
}

TEST(JsonStrict, RecursionLimit) {
    EXPECT_TRUE(parse(nested(127, '[', ']')).ok());
    EXPECT_EQ(parse_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    // The column is the same as for 128 brackets: the parser gives up on the way down, so hostile
    // depth cannot use up the stack.
    EXPECT_EQ(parse_error(nested(100000, '[', ']')), "recursion limit exceeded at line 1 column 128");

    const Schema with_any{"struct V", {Field("prompt", Kind::String), Field("meta", Kind::Any, Presence::Optional)}};
    // The body's own object counts: 126 more arrays fit, 127 do not.
    EXPECT_TRUE(read_record(R"({"prompt":"a","meta":)" + nested(126, '[', ']') + "}", with_any).ok());
    // The text before the arrays is 21 bytes long and the object is level one, so the 127th
    // bracket is level 128, at byte 21 + 127 = 148.
    EXPECT_EQ(record_error(R"({"prompt":"a","meta":)" + nested(127, '[', ']') + "}", with_any),
              "recursion limit exceeded at line 1 column 148");
    // Skipped values have no limit.
    EXPECT_EQ(record_error(R"({"prompt":"a","skipped":)" + nested(5000, '[', ']') + "}", with_any),
              R"(ok: {"prompt":"a"})");
    // The skipped value is complete, 24 + 10000 bytes in, so the end of file is blamed on the
    // outer object, which lacks its brace.
    EXPECT_EQ(record_error(R"({"prompt":"a","skipped":)" + nested(5000, '[', ']'), with_any),
              "EOF while parsing an object at line 1 column 10024");
}

TEST(JsonStrict, NestedRecordsAndMaps) {
    auto part = std::make_shared<const Schema>(Schema{
        "struct Part", {Field("shard_id", Kind::String), Field("start", Kind::U64), Field("end", Kind::U64)}});
    const Schema manifest{"struct Manifest",
                          {Field("model_id", Kind::String), Field("parts", sequence_of(record_of(part))),
                           Field("base_url", Kind::String, Presence::Defaulted),
                           Field("extra", map_of(Kind::U32), Presence::Defaulted)}};
    // The first part is an object with its keys out of order, the second an array. Both must come
    // out as the same shape in declared order, while the keys of the extra map, which have no
    // declared order, come out sorted.
    auto ok = read_record(
        R"({"parts":[{"end":9,"start":0,"shard_id":"p0"},["p1",10,19]],"model_id":"m","extra":{"b":2,"a":1}})",
        manifest);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->dump(),
              R"({"model_id":"m","parts":[{"shard_id":"p0","start":0,"end":9},{"shard_id":"p1","start":10,"end":19}],"extra":{"a":1,"b":2}})");
    EXPECT_EQ(record_error(R"({"model_id":"m","parts":["x"]})", manifest),
              "invalid type: string \"x\", expected struct Part at line 1 column 28");
    // Column 51 is the brace of the inner record: a part is checked as soon as it closes, before
    // the rest of the manifest is read.
    EXPECT_EQ(record_error(R"({"model_id":"m","parts":[{"shard_id":"p","start":0}]})", manifest),
              "missing field `end` at line 1 column 51");
    EXPECT_EQ(record_error(R"({"model_id":"m","parts":[["p",1]]})", manifest),
              "invalid length 2, expected struct Part with 3 elements at line 1 column 32");
    EXPECT_EQ(record_error(R"({"model_id":"m","parts":[],"extra":{"a":-1}})", manifest),
              "invalid value: integer `-1`, expected u32 at line 1 column 42");
    EXPECT_EQ(record_error(R"({"model_id":"m","parts":[],"extra":[]})", manifest),
              "invalid type: sequence, expected a map at line 1 column 35");

    // Reading an already-parsed value: the same causes, no position.
    auto from_value = read_record_value(nlohmann::json{{"prompt", 5}}, ask_req());
    ASSERT_FALSE(from_value.ok());
    // A parsed value no longer knows where it stood in the text, so the message ends after the
    // cause.
    EXPECT_EQ(from_value.error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_record_value(nlohmann::json::object(), ask_req()).error(), "missing field `prompt`");
    EXPECT_TRUE(read_record_value(nlohmann::json{{"prompt", "x"}}, ask_req()).ok());
}
