#pragma once
// Strict JSON reading with exact, stable error messages.
//
// Every message is one line: a cause, then where reading stopped, as
// "{cause} at line {L} column {C}" (line from 1; column = bytes of that line
// read so far, 0 when none). Causes are fixed texts such as
// "EOF while parsing a value", "trailing characters", "missing field `x`",
// "duplicate field `x`", "invalid type: integer `5`, expected a string",
// "invalid value: integer `-1`, expected u32".
//
// Two entry points:
//  - parse / parse_ordered: any JSON value (duplicate keys: the last wins,
//    unless refused by the options).
//  - read / read_record: a value described by a Type or a record Schema.
//    Record fields are checked for presence and type, numbers against their
//    range; keys a record does not name are skipped (their values only have to
//    be well-formed); a named key may occur once. A record may also be given
//    as an array holding its fields in declared order.
// Nesting of arrays and objects is limited to 128 levels (skipped values
// have no limit).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::base::json_strict {

enum class Kind {
    String,    // "a string"
    Bool,      // "a boolean"
    U8,        // "u8"
    U16,       // "u16"
    U32,       // "u32"
    U64,       // "u64"
    I32,       // "i32"
    I64,       // "i64"
    F64,       // "f64" (integers are accepted)
    Any,       // any JSON value, kept as it is
    Record,    // a nested record: the schema's name
    Sequence,  // "a sequence" of `element`
    Map,       // "a map" of string keys to `element` (the last of a repeated key wins)
};

struct Schema;

struct Type {
    Kind kind = Kind::Any;
    std::shared_ptr<const Type> element;   // Sequence and Map
    std::shared_ptr<const Schema> record;  // Record
    Type() = default;
    Type(Kind k) : kind(k) {}  // NOLINT: implicit on purpose, so fields read {"key", Kind::String}
};

Type sequence_of(Type element);
Type map_of(Type element);
Type record_of(Schema schema);
Type record_of(std::shared_ptr<const Schema> schema);

enum class Presence {
    Required,   // must be present ("missing field `x`"); null is refused unless the type is Any
    Optional,   // may be absent; null counts as absent
    Defaulted,  // may be absent (the reader of the record fills its default); null is refused
};

struct Field {
    std::string key;
    Type type;
    Presence presence = Presence::Required;
    std::vector<std::string> aliases;  // other keys for the same field; giving two of them is a duplicate

    Field(std::string k, Type t, Presence p = Presence::Required) : key(std::move(k)), type(std::move(t)), presence(p) {}
    Field& alias(std::string other) {
        aliases.push_back(std::move(other));
        return *this;
    }
};

struct Schema {
    std::string name;  // as messages show it, e.g. "struct AskReq"
    std::vector<Field> fields;
    bool accept_array = true;  // the array form: fields in declared order
};

struct ParseOptions {
    bool refuse_duplicate_keys = false;  // "duplicate field `k`" instead of last-wins
};

// Any JSON value (objects sorted by key, as nlohmann::json keeps them).
Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options = {});
// The same, keeping the keys of objects in their order of arrival.
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options = {});

// A value of the given type. A record comes back as an object holding the
// fields that were present under their main key (absent ones, and Optional
// ones given as null, are left out), in declared order.
Result<nlohmann::ordered_json> read(std::string_view text, const Type& type);
Result<nlohmann::ordered_json> read_record(std::string_view text, const Schema& schema);

// The same checks on a value that is already parsed (an argument of a
// command, say); messages then carry no position.
Result<nlohmann::ordered_json> read_record_value(const nlohmann::json& value, const Schema& schema);

// The text of a value as messages show what was found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

// Shortest round-trip form of a double as messages write it ("1.0", "1e300", "0.001").
std::string format_float(double value);
// The same for a 32-bit float: its own shortest digits, plain decimals from
// 1e-6 up to 1e13 ("0.1", "0.000001", "1e-7", "1e13").
std::string format_f32(float value);

}  // namespace zevo::base::json_strict
