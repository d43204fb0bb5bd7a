#pragma once
// What every command module shares: the shape of a command row, the argument
// decoder with its messages, and the small converters from operation results
// to replies. Each module defines its rows next to their handlers and exports
// them as one list; the application joins the lists into the command table.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/state.hpp"

namespace zevo::commands {

using Value = nlohmann::ordered_json;  // replies keep record fields in declared order
using InvokeResult = Result<Value>;    // the error text is the call's error value

enum class Mode { Sync, Async, AsyncState };

// Reads a call's arguments by camelCase key. A missing or null key fails for
// required readers and reads as absent for optional ones; every failure comes
// back as "invalid args `key` for command `name`: …".
class Args {
public:
    Args(std::string_view command, const nlohmann::json& args, bool bytes_payload)
        : command_(command), args_(args), bytes_(bytes_payload) {}

    Result<std::string> str(std::string_view key) const;
    Result<std::optional<std::string>> opt_str(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    Result<std::uint16_t> u16(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
    Result<std::vector<float>> f32_array(std::string_view key) const;
    Result<std::vector<std::uint8_t>> byte_array(std::string_view key) const;
    Result<std::vector<std::string>> string_array(std::string_view key) const;
    // The number of values of an array argument (nothing when it is not one).
    std::optional<std::size_t> array_size(std::string_view key) const;
    // Any JSON value, passed on unchanged (a null too); only a missing key fails.
    Result<nlohmann::json> any(std::string_view key) const;

    // The bytes of a bytes payload, when the call carries one with content (an
    // array of byte values, or a text taken byte for byte); else nothing.
    std::optional<std::string> payload_bytes() const;

    // A record argument: a JSON object handed to the record's own strict reader.
    template <class T, class Reader>
    Result<T> record(std::string_view key, Reader reader) const {
        const nlohmann::json* v = nullptr;
        if (auto st = present(key, v); !st) return Result<T>::fail(st.error());
        if (!v->is_object()) return Result<T>::fail(wrap(key, type_message(*v, "a map")));
        auto r = reader(*v);
        if (!r) return Result<T>::fail(wrap(key, r.error()));
        return std::move(r).value();
    }

    // "invalid type: {what v is}, expected {expected}".
    static std::string type_message(const nlohmann::json& v, std::string_view expected);

private:
    // Finds a required key: fails on a bytes payload, a missing key or null.
    Status present(std::string_view key, const nlohmann::json*& out) const;
    // Finds an optional key: out stays null when it is missing or null.
    Status maybe(std::string_view key, const nlohmann::json*& out) const;
    std::string wrap(std::string_view key, const std::string& message) const;
    std::string missing(std::string_view key) const;

    std::string_view command_;
    const nlohmann::json& args_;
    bool bytes_;
};

struct Ctx {
    std::string_view name;
    Args args;
    const ZevoState& state;
};

using Handler = InvokeResult (*)(Ctx&);

// A row whose operation is not built yet: its name is found and the call
// answers that the command is not available in this build.
inline constexpr Handler UNBUILT = nullptr;

struct Row {
    std::string_view name;
    Mode mode;
    Handler handler;
    std::chrono::seconds limit{0};  // sync rows that wait on child processes or services
    // Every string argument is a text the command may keep: over the
    // stored-text cap (memory/text_limits.hpp) the table refuses the call
    // before the handler runs. Arguments listed here ("a,b") are inputs the
    // command never keeps, held to the command's own limits.
    std::string_view input_fields = {};
};

inline constexpr std::chrono::seconds kToolLimit{60};
inline constexpr std::chrono::seconds kComputeLimit{120};

// Reads one argument into `var` or ends the call with its error.
#define ARG(var, expr)                                                  \
    auto var##_read = (expr);                                           \
    if (!var##_read) return InvokeResult::fail(var##_read.error());     \
    auto var = std::move(var##_read).value()

// null on success, else the error.
InvokeResult from_status(const Status& st);

// A list as a JSON array of its records (each by its own to_json).
template <class T>
InvokeResult from_list(const Result<std::vector<T>>& r) {
    if (!r) return InvokeResult::fail(r.error());
    Value out = Value::array();
    for (const auto& e : r.value()) out.push_back(to_json(e));
    return out;
}

// A JSON answer of either flavour as the reply (both keep their order).
template <class J>
InvokeResult from_json_result(const Result<J>& r) {
    if (!r) return InvokeResult::fail(r.error());
    if constexpr (std::is_same_v<J, Value>) {
        return r.value();
    } else {
        return Value::parse(r.value().dump());
    }
}

// Any value convertible to JSON (a string, a number, a record's to_json).
template <class T>
InvokeResult from_result(const Result<T>& r) {
    if (!r) return InvokeResult::fail(r.error());
    return Value(r.value());
}

}  // namespace zevo::commands
