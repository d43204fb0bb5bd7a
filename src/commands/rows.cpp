/*
 * Turns the JSON arguments of a command call into C++ values, or into the text that the caller
 * gets as its error. The free readers judge one JSON value and return a bare message. The Args
 * getters look the key up through maybe or present, run a reader on what they find, and wrap its
 * message with the key and the command name. Readers test the JSON type before they convert, so a
 * mismatch comes back as a failed Result, not as an exception.
 */
#include "commands/rows.hpp"

#include <limits>

namespace zevo::commands {

using nlohmann::json;

namespace {

// Scalars are quoted with their value and containers are named by kind alone, so a large array
// can't flood the message. The number 5 gives "integer `5`"; the text a gives "string" and the
// JSON form with its quotes.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// The unsigned integer in v when it fits `max`, else the decoder's message.
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
    // The sign has to be tested apart: converted to uint64, -1 becomes 18446744073709551615, which
    // would pass the range check when max is that of u64.
    const bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    // A float is refused as a wrong type even when it is whole, such as 3.0.
    if (!v.is_number_integer()) return Result<std::uint64_t>::fail(Args::type_message(v, expected));
    // An integer out of range is a wrong value, not a wrong type: 70000 read as u16 gives "invalid
    // value: integer `70000`, expected u16".
    if (negative || v.get<std::uint64_t>() > max)
        return Result<std::uint64_t>::fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
    return v.get<std::uint64_t>();
}

// The cast can't cut anything off, because the limit passed down is the largest value of N itself.
template <class N>
Result<N> read_number(const json& v, std::string_view expected) {
    auto n = read_unsigned(v, std::numeric_limits<N>::max(), expected);
    if (!n) return Result<N>::fail(n.error());
    return static_cast<N>(n.value());
}

Result<std::string> read_string(const json& v) {
    if (!v.is_string()) return Result<std::string>::fail(Args::type_message(v, "a string"));
    return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
    if (!v.is_boolean()) return Result<bool>::fail(Args::type_message(v, "a boolean"));
    return v.get<bool>();
}

// Integers are accepted too, so a JSON list may mix 1 and 0.5; the double is rounded to the
// nearest float.
Result<float> read_f32(const json& v) {
    if (!v.is_number()) return Result<float>::fail(Args::type_message(v, "f32"));
    return static_cast<float>(v.get<double>());
}

// A sequence read element by element; the first bad element's message ends it.
template <class T, class Element>
Result<std::vector<T>> read_sequence(const json& v, Element element) {
    if (!v.is_array()) return Result<std::vector<T>>::fail(Args::type_message(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = element(e);
        if (!r) return Result<std::vector<T>>::fail(r.error());
        out.push_back(std::move(r).value());
    }
    return out;
}

}  // namespace

// Shared by the readers here and the record template in the header, so both word a mismatch alike.
std::string Args::type_message(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string Args::wrap(std::string_view key, const std::string& message) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + message;
}

// Success with a null out means "absent", which present turns into an error and the optional
// getters into an empty value. The pointer leads into args_, so it is good only as long as the
// JSON passed to the constructor.
Status Args::maybe(std::string_view key, const json*& out) const {
    out = nullptr;
    // A bytes payload has no keys, so even an optional key fails here instead of reading as
    // absent.
    if (bytes_)
        return Status::fail(wrap(key, "command " + std::string(command_) + " expected a value for key " +
                                          std::string(key) + " but the IPC call used a bytes payload"));
    // Arguments that are not an object, such as null, count as having no keys.
    if (!args_.is_object()) return {};
    auto it = args_.find(std::string(key));
    if (it != args_.end() && !it->is_null()) out = &*it;
    return {};
}

// Lookup errors are dropped on purpose of the return type: a bytes payload, an absent key and a
// value that is no array all give nothing, while an empty array gives 0.
std::optional<std::size_t> Args::array_size(std::string_view key) const {
    const json* v = nullptr;
    if (!maybe(key, v) || !v || !v->is_array()) return std::nullopt;
    return v->size();
}

std::optional<std::string> Args::payload_bytes() const {
    if (!bytes_) return std::nullopt;
    if (args_.is_string()) return args_.get<std::string>();
    if (args_.is_binary()) return std::string(args_.get_binary().begin(), args_.get_binary().end());
    if (!args_.is_array()) return std::nullopt;
    std::string out;
    out.reserve(args_.size());
    for (const auto& e : args_) {
        // One element that is not an unsigned integer of 0 to 255 rejects the whole payload; no
        // partial bytes are returned.
        if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) return std::nullopt;
        out.push_back(static_cast<char>(e.get<std::uint64_t>()));
    }
    return out;
}

std::string Args::missing(std::string_view key) const {
    return wrap(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

// An explicit null gets the same "missing required key" error as an absent key.
Status Args::present(std::string_view key, const json*& out) const {
    if (auto st = maybe(key, out); !st) return st;
    if (!out) return Status::fail(missing(key));
    return {};
}

// Forms the whole body of a getter and expects its parameter to be called key. The last return has
// no semicolon, since the place of use supplies it. Lookup errors arrive already wrapped, so only
// the reader's message is wrapped here.
#define ZEVO_REQUIRED(T, reader)                                  \
    const json* v = nullptr;                                      \
    if (auto st = present(key, v); !st) return Result<T>::fail(st.error()); \
    auto r = reader(*v);                                          \
    if (!r) return Result<T>::fail(wrap(key, r.error()));         \
    return std::move(r).value()

// Only an absent or null key reads as empty; a value of the wrong type still fails the call.
#define ZEVO_OPTIONAL(T, reader)                                                      \
    const json* v = nullptr;                                                          \
    if (auto st = maybe(key, v); !st) return Result<std::optional<T>>::fail(st.error()); \
    if (!v) return std::optional<T>{};                                                \
    auto r = reader(*v);                                                              \
    if (!r) return Result<std::optional<T>>::fail(wrap(key, r.error()));              \
    return std::optional<T>(std::move(r).value())

Result<std::string> Args::str(std::string_view key) const { ZEVO_REQUIRED(std::string, read_string); }
Result<std::optional<std::string>> Args::opt_str(std::string_view key) const { ZEVO_OPTIONAL(std::string, read_string); }
Result<bool> Args::boolean(std::string_view key) const { ZEVO_REQUIRED(bool, read_bool); }
Result<std::optional<bool>> Args::opt_bool(std::string_view key) const { ZEVO_OPTIONAL(bool, read_bool); }
Result<std::uint16_t> Args::u16(std::string_view key) const {
    ZEVO_REQUIRED(std::uint16_t, [](const json& e) { return read_number<std::uint16_t>(e, "u16"); });
}
Result<std::uint32_t> Args::u32(std::string_view key) const {
    ZEVO_REQUIRED(std::uint32_t, [](const json& e) { return read_number<std::uint32_t>(e, "u32"); });
}
Result<std::uint64_t> Args::u64(std::string_view key) const {
    ZEVO_REQUIRED(std::uint64_t, [](const json& e) { return read_number<std::uint64_t>(e, "u64"); });
}
Result<std::optional<std::uint64_t>> Args::opt_u64(std::string_view key) const {
    ZEVO_OPTIONAL(std::uint64_t, [](const json& e) { return read_number<std::uint64_t>(e, "u64"); });
}
Result<std::vector<float>> Args::f32_array(std::string_view key) const {
    ZEVO_REQUIRED(std::vector<float>, [](const json& e) { return read_sequence<float>(e, read_f32); });
}
Result<std::vector<std::uint8_t>> Args::byte_array(std::string_view key) const {
    ZEVO_REQUIRED(std::vector<std::uint8_t>, [](const json& e) {
        return read_sequence<std::uint8_t>(e, [](const json& b) { return read_number<std::uint8_t>(b, "u8"); });
    });
}
Result<std::vector<std::string>> Args::string_array(std::string_view key) const {
    ZEVO_REQUIRED(std::vector<std::string>, [](const json& e) { return read_sequence<std::string>(e, read_string); });
}

#undef ZEVO_REQUIRED
#undef ZEVO_OPTIONAL

// The lookup through maybe serves only to report a bytes payload. Its pointer can't be used, as it
// is null both for a missing key and for an explicit null, and here the null must be passed on.
Result<json> Args::any(std::string_view key) const {
    const json* unused = nullptr;
    if (auto st = maybe(key, unused); !st) return Result<json>::fail(st.error());
    if (!args_.is_object() || !args_.contains(std::string(key))) return Result<json>::fail(missing(key));
    return args_.at(std::string(key));
}

InvokeResult from_status(const Status& st) {
    if (!st) return InvokeResult::fail(st.error());
    return Value(nullptr);
}

}  // namespace zevo::commands
