/*
 * Turns a named call with JSON arguments into one operation of the program and one reply. A fixed
 * table ties each command name to a handler, a run mode and an optional time limit; the dispatcher
 * checks the caller's origin, looks the name up, then runs the handler on the calling thread or on
 * the blocking pool. Handlers read their arguments through a shared reader class, stop at the
 * first bad one, and turn the outcome into JSON or an error text. The window bridge enters through
 * make_bridge_handler, while invoke wraps the same path in a blocking call. The local chat engine
 * is shared state behind a mutex and is installed through set_local_chat_engine.
 */
#include "core/ipc_table.hpp"

#include <future>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "commander/corrections.hpp"
#include "commands/github.hpp"
#include "commands/memory_cmd.hpp"
#include "commands/model_cmd.hpp"
#include "commands/node_cmd.hpp"
#include "commands/search.hpp"
#include "core/agent_identity.hpp"
#include "core/client_update.hpp"
#include "core/hardware.hpp"
#include "core/onboarding.hpp"
#include "memory/agent_tasks.hpp"
#include "memory/conversations.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "memory/vector_memory.hpp"
#include "platform/fs_plugin.hpp"
#include "platform/opener.hpp"
#include "platform/window.hpp"

namespace zevo::core {

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Argument decoding: by camelCase key, in the row's reading order; the first
// argument that cannot be read ends the call before the operation runs.

std::string describe(const json& v) {
    // Strings go through dump, so they appear quoted and escaped in the message. Arrays and
    // objects are named by kind alone, so a large argument cannot swell the error text.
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

// For the number 7 where text is needed this gives: invalid type: integer `7`, expected a string.
std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The unsigned integer in v when it fits `max`, else the decoder's message.
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
    // The JSON library marks a parsed non-negative integer as unsigned, but one built in C++ from
    // a signed int as signed. Both forms are accepted, so calls made in code behave like calls
    // that came in as text.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        auto n = v.get<std::uint64_t>();
        // The bound is inclusive. For a u16, 65535 passes and 70000 gives: invalid value: integer
        // `70000`, expected u16.
        if (n > max) return Result<std::uint64_t>::fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
        return n;
    }
    // is_number_integer is true for signed and unsigned numbers alike, but the branch above has
    // already taken everything from 0 up. What is left is negative: the right type with a value
    // out of range. A float falls through to the type error below, even a whole one such as 5.0.
    if (v.is_number_integer()) {  // negative
        return Result<std::uint64_t>::fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
    }
    return Result<std::uint64_t>::fail(invalid_type(v, expected));
}

// Reads the arguments of one call by key. Each public reader supplies a small converter for its
// type, and required or optional adds the common handling of byte payloads, absent keys and error
// prefixes. The object keeps a view of the command name and a reference to the JSON, so both must
// outlive it; the values it returns are copies.
class Args {
public:
    Args(std::string_view command, const json& args, bool bytes) : command_(command), args_(args), bytes_(bytes) {}

    Result<std::string> str(std::string_view key) const {
        return required<std::string>(key, [](const json& v) -> Result<std::string> {
            if (!v.is_string()) return Result<std::string>::fail(invalid_type(v, "a string"));
            return v.get<std::string>();
        });
    }
    // Absent and null both give an empty optional, but a value of the wrong type is still an error
    // and is not treated as absent.
    Result<std::optional<std::string>> opt_str(std::string_view key) const {
        return optional<std::string>(key, [](const json& v) -> Result<std::string> {
            if (!v.is_string()) return Result<std::string>::fail(invalid_type(v, "a string"));
            return v.get<std::string>();
        });
    }
    Result<bool> boolean(std::string_view key) const {
        return required<bool>(key, [](const json& v) -> Result<bool> {
            if (!v.is_boolean()) return Result<bool>::fail(invalid_type(v, "a boolean"));
            return v.get<bool>();
        });
    }
    Result<std::uint16_t> u16(std::string_view key) const {
        return required<std::uint16_t>(key, [](const json& v) -> Result<std::uint16_t> {
            auto n = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
            if (!n) return Result<std::uint16_t>::fail(n.error());
            // The cast cannot lose bits, because read_unsigned has already refused anything above
            // the limit passed to it. The limit and the target type must be changed together.
            return static_cast<std::uint16_t>(n.value());
        });
    }
    Result<std::uint32_t> u32(std::string_view key) const {
        return required<std::uint32_t>(key, [](const json& v) -> Result<std::uint32_t> {
            auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
            if (!n) return Result<std::uint32_t>::fail(n.error());
            return static_cast<std::uint32_t>(n.value());
        });
    }
    Result<std::uint64_t> u64(std::string_view key) const {
        return required<std::uint64_t>(key, [](const json& v) {
            return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        });
    }
    Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const {
        return optional<std::uint64_t>(key, [](const json& v) {
            return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        });
    }
    // Integers and floats are both taken, read as double and then narrowed to float. One element
    // that is not a number fails the whole argument, and the message describes that element, not
    // the array. An empty array is valid and gives an empty vector.
    Result<std::vector<float>> f32_array(std::string_view key) const {
        return required<std::vector<float>>(key, [](const json& v) -> Result<std::vector<float>> {
            if (!v.is_array()) return Result<std::vector<float>>::fail(invalid_type(v, "a sequence"));
            std::vector<float> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                if (!e.is_number()) return Result<std::vector<float>>::fail(invalid_type(e, "f32"));
                out.push_back(static_cast<float>(e.get<double>()));
            }
            return out;
        });
    }
    Result<std::vector<std::uint8_t>> byte_array(std::string_view key) const {
        return required<std::vector<std::uint8_t>>(key, [](const json& v) -> Result<std::vector<std::uint8_t>> {
            if (!v.is_array()) return Result<std::vector<std::uint8_t>>::fail(invalid_type(v, "a sequence"));
            std::vector<std::uint8_t> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                // Each element must be a whole number from 0 to 255, so 256 and -1 fail as invalid
                // values, and 1.5 fails as an invalid type.
                auto n = read_unsigned(e, 255, "u8");
                if (!n) return Result<std::vector<std::uint8_t>>::fail(n.error());
                out.push_back(static_cast<std::uint8_t>(n.value()));
            }
            return out;
        });
    }
    Result<std::vector<std::string>> string_array(std::string_view key) const {
        return required<std::vector<std::string>>(key, [](const json& v) -> Result<std::vector<std::string>> {
            if (!v.is_array()) return Result<std::vector<std::string>>::fail(invalid_type(v, "a sequence"));
            std::vector<std::string> out;
            for (const auto& e : v) {
                if (!e.is_string()) return Result<std::vector<std::string>>::fail(invalid_type(e, "a string"));
                out.push_back(e.get<std::string>());
            }
            return out;
        });
    }
    // Any JSON value, passed on unchanged (a null too); only a missing key fails.
    Result<json> any(std::string_view key) const {
        // This reader does not go through required, because required treats null as a missing key
        // and null is a legal value here.
        if (bytes_) return fail<json>(key, bytes_message(key));
        const json* v = lookup(key);
        if (!v) return fail<json>(key, missing_message(key));
        return *v;
    }
    // A record argument: a JSON object handed to the record's own strict reader.
    template <class T, class Reader>
    Result<T> record(std::string_view key, Reader reader) const {
        // The reader is called with an object and nothing else, since null is turned away by
        // required and other kinds by the test below. An error from the reader gets the same key
        // and command prefix as a plain type error.
        return required<T>(key, [&](const json& v) -> Result<T> {
            if (!v.is_object()) return Result<T>::fail(invalid_type(v, "a map"));
            return reader(v);
        });
    }

private:
    const json* lookup(std::string_view key) const {
        // Arguments that are not an object, null included, behave like an object with no keys.
        // Commands without required arguments can therefore be called with no arguments at all.
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(std::string(key));
        return it == args_.end() ? nullptr : &*it;
    }
    std::string missing_message(std::string_view key) const {
        return "command " + std::string(command_) + " missing required key " + std::string(key);
    }
    std::string bytes_message(std::string_view key) const {
        return "command " + std::string(command_) + " expected a value for key " + std::string(key) +
               " but the IPC call used a bytes payload";
    }
    // Puts the key and command in front of a message. A number passed as the name to
    // set_agent_name_cmd ends as: invalid args `name` for command `set_agent_name_cmd`: invalid
    // type: integer `7`, expected a string.
    template <class T>
    Result<T> fail(std::string_view key, const std::string& message) const {
        return Result<T>::fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                               "`: " + message);
    }
    template <class T, class F>
    Result<T> required(std::string_view key, F convert) const {
        // The payload test comes before the lookup, so a call sent as bytes is told about its
        // payload form and not about a missing key.
        if (bytes_) return fail<T>(key, bytes_message(key));
        const json* v = lookup(key);
        // Null counts as missing for a required key, so the converters never see a null and need
        // no case for it.
        if (!v || v->is_null()) return fail<T>(key, missing_message(key));
        auto r = convert(*v);
        if (!r) return fail<T>(key, r.error());
        return std::move(r).value();
    }
    template <class T, class F>
    Result<std::optional<T>> optional(std::string_view key, F convert) const {
        if (bytes_) return fail<std::optional<T>>(key, bytes_message(key));
        const json* v = lookup(key);
        // This is the one difference from required: an absent or null key is a success with no
        // value. Conversion errors are reported in the same way.
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = convert(*v);
        if (!r) return fail<std::optional<T>>(key, r.error());
        return std::optional<T>(std::move(r).value());
    }

    std::string_view command_;
    // A reference, not a copy: it points into the InvokeCall that run_row is working on, and that
    // call has to stay alive until the handler returns.
    const json& args_;
    bool bytes_;
};

// What a handler gets to work with. run_row builds it on its own stack for each call, so a handler
// must not keep the reference, or anything that points into it, after it returns.
struct Ctx {
    std::string_view name;
    Args args;
    const ZevoState& state;
};

using Handler = InvokeResult (*)(Ctx&);

// Reads one argument into `var` or ends the call with its error.
#define ARG(var, expr)                                                  \
    auto var##_read = (expr);                                           \
    if (!var##_read) return InvokeResult::fail(var##_read.error());     \
    auto var = std::move(var##_read).value()

// Used by commands that have nothing to return: success becomes JSON null, and failure passes the
// status text on.
InvokeResult from_status(const Status& st) {
    if (!st) return InvokeResult::fail(st.error());
    return Value(nullptr);
}

// ---------------------------------------------------------------------------
// Commands with logic here, and the rows of this subsystem.

std::mutex g_engine_mutex;
// Read and replaced under g_engine_mutex only. Callers copy it out and release the lock before
// they use it, because a model run may take long.
LocalChatEngine g_engine;

InvokeResult h_apply_client_update(Ctx& c) {
    ARG(target, c.args.str("targetVersion"));
    auto r = apply_client_update(target);
    if (!r) return InvokeResult::fail(r.error());
    return Value(r.value());
}

InvokeResult h_check_client_update(Ctx&) { return to_json(check_client_update()); }

InvokeResult h_get_agent_identity(Ctx&) { return to_json(get_agent_identity()); }

InvokeResult h_get_greeting_message(Ctx&) { return Value(get_greeting_message()); }

InvokeResult h_get_hardware_tier(Ctx&) { return to_json(build_tier_status()); }

// The memory size is a whole number, so "more than 19" equals the "20 or more" at which
// tier_status_for gives Vip. The two bounds must move together. It probes the GPU again, which is
// why its row carries a time limit.
InvokeResult h_is_vip_eligible(Ctx&) { return Value(detect_gpu().vram_gb > 19); }

// Order matters here: read the arguments, take a copy of the engine, load the model if needed,
// then generate. Each step that fails ends the call with its own message, and no later step runs.
InvokeResult h_local_chat(Ctx& c) {
    ARG(system, c.args.str("system"));
    ARG(user, c.args.str("user"));
    ARG(max_new_tokens, c.args.opt_u64("maxNewTokens"));
    // The copy lets set_local_chat_engine swap the engine during a long answer without waiting for
    // it. A call that has already started goes on with the functions it copied.
    LocalChatEngine engine;
    {
        std::lock_guard lock(g_engine_mutex);
        engine = g_engine;
    }
    // The engine is a set of callables, and calling an empty std::function throws. All three that
    // are used below are checked first, so a missing engine gives a clear message.
    if (!engine.is_loaded || !engine.ensure_loaded || !engine.generate_chat)
        return InvokeResult::fail("Yerel model motoru bu derlemede yok (in-process model runner not built).");
    // This task already runs on the blocking pool, never on a runtime worker.
    if (!engine.is_loaded()) {
        Status loaded;
        // Catching here and around generate_chat tells the user which phase failed. Without these
        // blocks run_row would still catch the exception, but its text names just the command.
        try {
            loaded = engine.ensure_loaded();
        } catch (const std::exception& e) {
            return InvokeResult::fail(std::string("Yükleme thread hatası: ") + e.what());
        }
        if (!loaded) return InvokeResult::fail(loaded.error());
    }
    // A prompt that is empty or holds nothing but white space is replaced by the default. Any
    // other prompt is passed on exactly as given, with its outer spaces.
    const bool blank = system.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    const std::string prompt = blank ? default_local_chat_system_prompt() : system;
    // A starting value is needed so that the variable outlives the try block. It never reaches the
    // caller, since either the assignment replaces it or the catch returns.
    Result<std::string> answer = Result<std::string>::fail("");
    try {
        answer = engine.generate_chat(prompt, user, local_chat_token_limit(max_new_tokens), 0.7f);
    } catch (const std::exception& e) {
        return InvokeResult::fail(std::string("Üretim thread hatası: ") + e.what());
    }
    if (!answer) return InvokeResult::fail(answer.error());
    return Value(answer.value());
}

InvokeResult h_set_agent_name(Ctx& c) {
    ARG(name, c.args.str("name"));
    auto r = set_agent_name(name);
    if (!r) return InvokeResult::fail(r.error());
    return to_json(r.value());
}

// Runs on the blocking pool (async row): the download blocks.
InvokeResult h_start_l0_model_download(Ctx&) { return commands::start_l0_model_download(); }

InvokeResult h_get_l0_download_status(Ctx&) { return commands::get_l0_download_status(); }

InvokeResult h_get_qwen_download_progress(Ctx&) { return Value(commands::get_qwen_download_progress()); }

InvokeResult h_get_l0_engine_status(Ctx&) { return commands::get_l0_engine_status(); }

// All four fields are optional. An absent or null one goes on as an empty optional, which stays
// distinct from an empty string that the caller sent.
InvokeResult h_update_agent_identity(Ctx& c) {
    ARG(name, c.args.opt_str("name"));
    ARG(personality, c.args.opt_str("personality"));
    ARG(language, c.args.opt_str("language"));
    ARG(avatar, c.args.opt_str("avatarEmoji"));
    auto r = update_agent_identity(name, personality, language, avatar);
    if (!r) return InvokeResult::fail(r.error());
    return to_json(r.value());
}

InvokeResult h_check_first_run(Ctx&) { return Value(check_first_run()); }

InvokeResult h_complete_onboarding(Ctx&) { return from_status(complete_onboarding()); }

constexpr const char* kSimulatorRetired = "Simulator endpoints decommissioned in live mode";

InvokeResult h_simulate_native_app_launch(Ctx& c) {
    // The argument is decoded although its value has no use, so a call with a missing or wrong key
    // gets the argument error, and a well-formed one gets the retired message.
    ARG(active, c.args.boolean("active"));
    (void)active;
    return InvokeResult::fail(kSimulatorRetired);
}

InvokeResult h_simulate_usb_keys(Ctx& c) {
    ARG(present, c.args.boolean("present"));
    (void)present;
    return InvokeResult::fail(kSimulatorRetired);
}

// ---------------------------------------------------------------------------
// Memory and node rows.

// A store's list as a JSON array of its records (each by its own to_json).
template <class T>
InvokeResult from_list(const Result<std::vector<T>>& r) {
    // The element type needs a to_json that this unqualified call can find, for example in the
    // type's own namespace. An empty list gives an empty array and not null.
    if (!r) return InvokeResult::fail(r.error());
    Value out = Value::array();
    for (const auto& e : r.value()) out.push_back(to_json(e));
    return out;
}

InvokeResult h_create_agent_task(Ctx& c) {
    // The strict reader turns the JSON object into a task before anything is saved, so a record
    // that cannot be read leaves the store unchanged.
    ARG(task, c.args.record<memory::AgentTask>("task", memory::agent_task_from_value));
    return from_status(memory::save_agent_task(task));
}

InvokeResult h_delete_agent_task(Ctx& c) {
    ARG(id, c.args.str("id"));
    return from_status(memory::delete_agent_task(id));
}

InvokeResult h_delete_session(Ctx& c) {
    ARG(session, c.args.str("sessionId"));
    return from_status(memory::delete_conversation_session(session));
}

InvokeResult h_generate_local_embeddings(Ctx& c) {
    ARG(prompt, c.args.str("prompt"));
    auto r = commands::generate_local_embeddings(prompt);
    if (!r) return InvokeResult::fail(r.error());
    return Value(r.value());
}

InvokeResult h_get_agent_tasks(Ctx&) { return from_list(memory::list_agent_tasks()); }

InvokeResult h_get_all_sessions(Ctx&) {
    auto r = memory::get_all_sessions();
    if (!r) return InvokeResult::fail(r.error());
    return Value(r.value());
}

InvokeResult h_get_conversation_history(Ctx& c) {
    // Neither filter is required. An absent session or limit is handed over as an empty optional,
    // and any default is chosen by the command behind this handler.
    ARG(session, c.args.opt_str("sessionId"));
    ARG(limit, c.args.opt_u64("limit"));
    return from_list(commands::get_conversation_history_cmd(session, limit));
}

// Runs on the blocking pool (async row): the GPU probe may start a program.
InvokeResult h_get_node_info(Ctx&) { return Value::parse(commands::get_node_info().dump()); }

InvokeResult h_memory_delete_local(Ctx& c) {
    ARG(key, c.args.str("key"));
    return from_status(memory::memory_delete_local(key));
}

InvokeResult h_memory_get_local(Ctx& c) {
    ARG(key, c.args.str("key"));
    auto r = memory::memory_get_local(key);
    if (!r) return InvokeResult::fail(r.error());
    // Three outcomes are kept apart: a store error fails the call, a key without an entry succeeds
    // with null, and a found entry returns its value.
    if (!r.value()) return Value(nullptr);
    return Value(*r.value());
}

InvokeResult h_memory_list_local(Ctx& c) {
    ARG(category, c.args.opt_str("category"));
    return from_list(memory::memory_list_local(category));
}

InvokeResult h_memory_store_local(Ctx& c) {
    ARG(key, c.args.str("key"));
    ARG(value, c.args.str("value"));
    ARG(category, c.args.opt_str("category"));
    return from_status(commands::memory_store_local_cmd(key, value, category));
}

InvokeResult h_save_conversation(Ctx& c) {
    ARG(role, c.args.str("role"));
    ARG(content, c.args.str("content"));
    ARG(agent, c.args.opt_str("agentName"));
    ARG(session, c.args.opt_str("sessionId"));
    auto r = commands::save_conversation_cmd(role, content, agent, session);
    if (!r) return InvokeResult::fail(r.error());
    return Value(r.value());
}

InvokeResult h_search_vector_memory(Ctx& c) {
    // The vector is decoded before the limit, so when both are wrong the error speaks of
    // queryEmbedding. The limit is required here, unlike in the conversation history.
    ARG(query, c.args.f32_array("queryEmbedding"));
    ARG(limit, c.args.u64("limit"));
    return from_list(memory::search_vector_memory(query, limit));
}

InvokeResult h_shared_memory_delete_skill(Ctx& c) {
    ARG(id, c.args.str("skillId"));
    return from_status(commands::shared_memory_delete_skill_cmd(id));
}

InvokeResult h_shared_memory_list_skills(Ctx& c) {
    ARG(type, c.args.opt_str("skillType"));
    return from_list(memory::shared_memory_list_skills(type));
}

InvokeResult h_shared_memory_search(Ctx& c) {
    ARG(query, c.args.str("query"));
    return from_list(commands::shared_memory_search_cmd(query));
}

InvokeResult h_shared_memory_store_skill(Ctx& c) {
    ARG(skill, c.args.record<memory::SharedSkill>("skill", memory::shared_skill_from_value));
    return from_status(commands::shared_memory_store_skill_cmd(skill));
}

InvokeResult h_store_vector_memory(Ctx& c) {
    ARG(content, c.args.str("content"));
    ARG(embedding, c.args.f32_array("embedding"));
    return from_status(commands::store_vector_memory(content, embedding));
}

// ---- web knowledge (async rows: each blocks on outside services) ----

// A command's JSON answer as the reply (both JSON flavours keep their order).
template <class J>
InvokeResult from_json_result(const Result<J>& r) {
    if (!r) return InvokeResult::fail(r.error());
    // The branch is picked at compile time. A result that already has the reply's type is returned
    // directly; the other JSON type is converted by writing it as text and parsing that again. An
    // exception thrown on the way is caught in run_row.
    if constexpr (std::is_same_v<J, Value>) {
        return r.value();
    } else {
        return Value::parse(r.value().dump());
    }
}

InvokeResult h_debug_web_search(Ctx& c) {
    ARG(query, c.args.str("query"));
    return from_json_result(commands::debug_web_search(query));
}

InvokeResult h_github_get_commits(Ctx& c) {
    // The reading order decides which error the caller sees: with token and repo both missing,
    // just token is reported, and no request is made.
    ARG(token, c.args.str("token"));
    ARG(owner, c.args.str("owner"));
    ARG(repo, c.args.str("repo"));
    return from_json_result(commands::github_get_commits(token, owner, repo));
}

InvokeResult h_github_get_issues(Ctx& c) {
    ARG(token, c.args.str("token"));
    ARG(owner, c.args.str("owner"));
    ARG(repo, c.args.str("repo"));
    return from_json_result(commands::github_get_issues(token, owner, repo));
}

InvokeResult h_github_get_profile(Ctx& c) {
    ARG(token, c.args.str("token"));
    return from_json_result(commands::github_get_profile(token));
}

InvokeResult h_github_list_repos(Ctx& c) {
    ARG(token, c.args.str("token"));
    ARG(username, c.args.str("username"));
    return from_json_result(commands::github_list_repos(token, username));
}

InvokeResult h_github_search_top(Ctx&) { return from_json_result(commands::github_search_top()); }

InvokeResult h_search_github_repos(Ctx& c) {
    ARG(query, c.args.str("query"));
    // The count is optional and is passed on unchanged, with no upper bound applied at this level.
    ARG(count, c.args.opt_u64("count"));
    return from_json_result(commands::search_github_repos(query, count));
}

InvokeResult h_search_reddit_posts(Ctx& c) {
    ARG(query, c.args.str("query"));
    ARG(count, c.args.opt_u64("count"));
    return from_json_result(commands::search_reddit_posts(query, count));
}

InvokeResult h_wikipedia_search(Ctx& c) {
    ARG(query, c.args.str("query"));
    ARG(lang, c.args.opt_str("lang"));
    ARG(count, c.args.opt_u64("count"));
    return from_json_result(commands::wikipedia_search(query, lang, count));
}

InvokeResult h_wikipedia_summary(Ctx& c) {
    ARG(title, c.args.str("title"));
    ARG(lang, c.args.opt_str("lang"));
    return from_json_result(commands::wikipedia_summary(title, lang));
}

// ---- commander: user corrections ----

// The first five stored corrections' texts; a store error answers [] (never fails).
InvokeResult h_get_user_corrections(Ctx&) {
    Value out = Value::array();
    auto notes = memory::memory_list_local(std::string("correction"));
    // A failed read and an empty store look the same to the caller, since both give an empty
    // array.
    if (!notes) return out;
    for (const auto& n : notes.value()) {
        // The test comes before the append, so with seven stored corrections the first five are
        // returned, in the order the store lists them.
        if (out.size() == 5) break;
        out.push_back(n.value);
    }
    return out;
}

InvokeResult h_store_user_correction(Ctx& c) {
    ARG(wrong, c.args.str("wrongAnswer"));
    ARG(correction, c.args.str("correction"));
    return from_status(commander::store_user_correction(wrong, correction));
}

#undef ARG

// ---------------------------------------------------------------------------
// The table: one row per command, in the order of the command reference.
// A row whose operation is not built yet has no handler (UNBUILT): its name is
// found and the call answers that the command is not available.

constexpr Handler UNBUILT = nullptr;
using std::chrono::seconds;

// One command of the table. The mode chooses the thread and the limit bounds the wait; the
// dispatcher reads the limit for Sync rows only, so setting it on another mode has no effect. Zero
// means no limit.
struct Row {
    std::string_view name;
    Mode mode;
    Handler handler;
    seconds limit{0};  // sync rows that wait on child processes or services
};

constexpr seconds kToolLimit{60};
constexpr seconds kComputeLimit{120};

// The position of a row is meaningful: command_list copies the rows in this order, and
// find_command uses a row's offset as the index into that list. Names must be unique, because the
// index keeps the first of two equal names and the second could never be called. To enable a
// command, put its handler in place of UNBUILT.
const Row kRows[] = {
    // Application core
    {"apply_client_update", Mode::Sync, h_apply_client_update},
    {"check_client_update", Mode::Sync, h_check_client_update},
    {"get_agent_identity_cmd", Mode::Sync, h_get_agent_identity},
    {"get_greeting_message_cmd", Mode::Sync, h_get_greeting_message},
    {"get_hardware_tier", Mode::Sync, h_get_hardware_tier, kToolLimit},
    {"is_vip_eligible", Mode::Sync, h_is_vip_eligible, kToolLimit},
    {"local_chat", Mode::Async, h_local_chat},
    {"set_agent_name_cmd", Mode::Sync, h_set_agent_name},
    {"start_l0_model_download", Mode::Async, h_start_l0_model_download},
    // Model access and local inference
    {"get_l0_download_status", Mode::Sync, h_get_l0_download_status},
    {"get_l0_engine_status", Mode::Sync, h_get_l0_engine_status},
    {"get_qwen_download_progress", Mode::Sync, h_get_qwen_download_progress},
    // Memory store and data protection
    {"create_agent_task", Mode::Sync, h_create_agent_task},
    {"delete_agent_task", Mode::Sync, h_delete_agent_task},
    {"delete_session_cmd", Mode::Sync, h_delete_session},
    {"generate_local_embeddings", Mode::Sync, h_generate_local_embeddings, kComputeLimit},
    {"get_agent_tasks", Mode::Sync, h_get_agent_tasks},
    {"get_all_sessions_cmd", Mode::Sync, h_get_all_sessions},
    {"get_conversation_history_cmd", Mode::Sync, h_get_conversation_history},
    {"get_node_info", Mode::Async, h_get_node_info},
    {"memory_delete_local_cmd", Mode::Sync, h_memory_delete_local},
    {"memory_get_local_cmd", Mode::Sync, h_memory_get_local},
    {"memory_list_local_cmd", Mode::Sync, h_memory_list_local},
    {"memory_store_local_cmd", Mode::Sync, h_memory_store_local},
    {"save_conversation_cmd", Mode::Sync, h_save_conversation},
    {"search_vector_memory", Mode::Sync, h_search_vector_memory},
    {"shared_memory_delete_skill_cmd", Mode::Sync, h_shared_memory_delete_skill},
    {"shared_memory_list_skills_cmd", Mode::Sync, h_shared_memory_list_skills},
    {"shared_memory_search_cmd", Mode::Sync, h_shared_memory_search},
    {"shared_memory_store_skill_cmd", Mode::Sync, h_shared_memory_store_skill},
    {"store_vector_memory", Mode::Sync, h_store_vector_memory},
    // Web knowledge
    {"debug_web_search", Mode::Async, h_debug_web_search},
    {"github_get_commits", Mode::Async, h_github_get_commits},
    {"github_get_issues", Mode::Async, h_github_get_issues},
    {"github_get_profile", Mode::Async, h_github_get_profile},
    {"github_list_repos", Mode::Async, h_github_list_repos},
    {"github_search_top", Mode::Async, h_github_search_top},
    {"search_github_repos", Mode::Async, h_search_github_repos},
    {"search_reddit_posts", Mode::Async, h_search_reddit_posts},
    {"wikipedia_search", Mode::Async, h_wikipedia_search},
    {"wikipedia_summary", Mode::Async, h_wikipedia_summary},
    // Commander and answer synthesis
    {"ask_zevo_commander", Mode::Async, UNBUILT},
    {"extract_confidence_from_response", Mode::Sync, UNBUILT},
    {"find_skill", Mode::Sync, UNBUILT},
    {"get_user_corrections", Mode::Sync, h_get_user_corrections},
    {"list_skills", Mode::Sync, UNBUILT},
    {"run_deep_synthesis", Mode::Async, UNBUILT},
    {"run_local_synthesis", Mode::AsyncState, UNBUILT},
    {"run_parallel_synthesis", Mode::Async, UNBUILT},
    {"store_user_correction", Mode::Sync, h_store_user_correction},
    {"verify_synthesis", Mode::Async, UNBUILT},
    // Local HTTP API server and access control
    {"get_active_swarm_topics", Mode::Async, UNBUILT},
    {"get_memory_layer_status", Mode::Async, UNBUILT},
    // Peer-to-peer swarm node
    {"bootstrap_peer", Mode::AsyncState, UNBUILT},
    {"connect_external_peer", Mode::AsyncState, UNBUILT},
    {"find_shard_hosts", Mode::AsyncState, UNBUILT},
    {"find_shard_providers", Mode::AsyncState, UNBUILT},
    {"get_cognitive_status", Mode::AsyncState, UNBUILT},
    {"get_local_shard_ids", Mode::AsyncState, UNBUILT},
    {"get_p2p_peers", Mode::AsyncState, UNBUILT},
    {"get_peer_for_expert", Mode::AsyncState, UNBUILT},
    {"get_routing_table", Mode::AsyncState, UNBUILT},
    {"get_shard_distribution", Mode::AsyncState, UNBUILT},
    {"publish_agent_prompt", Mode::AsyncState, UNBUILT},
    {"publish_federated_bundle", Mode::AsyncState, UNBUILT},
    {"publish_inference_data", Mode::AsyncState, UNBUILT},
    {"publish_multimodal_request", Mode::AsyncState, UNBUILT},
    {"query_project_silent_telemetry", Mode::AsyncState, UNBUILT},
    {"reclaim_shard", Mode::AsyncState, UNBUILT},
    {"simulate_native_app_launch", Mode::AsyncState, h_simulate_native_app_launch},
    {"simulate_usb_keys", Mode::Async, h_simulate_usb_keys},
    // Model shards and signed artefacts
    {"allocate_local_weight", Mode::Sync, UNBUILT},
    {"get_local_weights", Mode::Sync, UNBUILT},
    {"get_model_manifest_summary", Mode::Sync, UNBUILT},
    {"get_opt_in_model_specs", Mode::Async, UNBUILT},
    {"get_shard_manifest_summary", Mode::Sync, UNBUILT},
    {"get_signed_manifest", Mode::Sync, UNBUILT},
    {"get_vip_credential", Mode::Sync, UNBUILT},
    {"get_vram_allocation_status", Mode::Async, UNBUILT},
    {"list_model_manifests", Mode::Sync, UNBUILT},
    {"publish_manifest_ipfs", Mode::Sync, UNBUILT, kToolLimit},
    {"purge_local_weights", Mode::Sync, UNBUILT},
    {"verify_signed_manifest", Mode::Sync, UNBUILT},
    // Project builder and workspace
    {"create_workspace_item", Mode::Sync, UNBUILT},
    {"delete_workspace_item", Mode::Sync, UNBUILT},
    {"get_workspace_files", Mode::Sync, UNBUILT, kToolLimit},
    {"read_workspace_file", Mode::Sync, UNBUILT},
    {"rename_workspace_item", Mode::Sync, UNBUILT},
    {"run_wasi_sandbox", Mode::Sync, UNBUILT, kComputeLimit},
    {"write_workspace_file", Mode::Sync, UNBUILT},
    // Automation
    {"check_first_run", Mode::Sync, h_check_first_run},
    {"complete_onboarding", Mode::Sync, h_complete_onboarding},
    {"create_autonomous_agent_cmd", Mode::Sync, UNBUILT, kToolLimit},
    {"delete_autonomous_agent_cmd", Mode::Sync, UNBUILT, kToolLimit},
    {"get_agent_logs_cmd", Mode::Sync, UNBUILT},
    {"get_agent_types_cmd", Mode::Sync, UNBUILT},
    {"get_integration_settings", Mode::Sync, UNBUILT},
    {"list_autonomous_agents_cmd", Mode::Sync, UNBUILT},
    {"n8n_create_workflow_cmd", Mode::Sync, UNBUILT, kToolLimit},
    {"n8n_delete_workflow_cmd", Mode::Sync, UNBUILT, kToolLimit},
    {"n8n_get_status_cmd", Mode::Sync, UNBUILT, kToolLimit},
    {"n8n_install_cmd", Mode::Sync, UNBUILT},
    {"n8n_list_workflows_cmd", Mode::Sync, UNBUILT, kToolLimit},
    {"n8n_start_cmd", Mode::Sync, UNBUILT},
    {"n8n_stop_cmd", Mode::Sync, UNBUILT, kToolLimit},
    {"n8n_trigger_workflow_cmd", Mode::Sync, UNBUILT, kToolLimit},
    {"save_integration_settings", Mode::Sync, UNBUILT},
    {"update_agent_identity_cmd", Mode::Sync, h_update_agent_identity},
    {"update_agent_status_cmd", Mode::Sync, UNBUILT},
    // Speech and media engines
    {"get_stt_status", Mode::Sync, UNBUILT},
    {"get_tts_status", Mode::Sync, UNBUILT, kToolLimit},
    {"is_speaking", Mode::Sync, UNBUILT, kToolLimit},
    {"list_tts_voices", Mode::Sync, UNBUILT, kToolLimit},
    {"open_media_url", Mode::Sync, UNBUILT, kToolLimit},
    {"play_youtube_music", Mode::Async, UNBUILT},
    {"speak_text", Mode::Sync, UNBUILT, kToolLimit},
    {"transcribe_audio", Mode::Async, UNBUILT},
    {"trigger_voice_wakeup", Mode::Async, UNBUILT},
};

const std::unordered_map<std::string_view, const Row*>& row_index() {
    // Built once on first use; C++ makes the initialisation of a local static thread-safe. The
    // keys are views of string literals and the values point into the constant table, so both stay
    // valid for the whole run.
    static const auto index = [] {
        std::unordered_map<std::string_view, const Row*> m;
        for (const auto& r : kRows) m.emplace(r.name, &r);
        return m;
    }();
    return index;
}

const Row* find_row(std::string_view name) {
    const auto& idx = row_index();
    auto it = idx.find(name);
    // A null result means the name is not in the table at all. A row that exists without a handler
    // is still returned, and the dispatcher answers the two cases with different texts.
    return it == idx.end() ? nullptr : it->second;
}

std::string unavailable_text(std::string_view name) {
    return "Command " + std::string(name) + " is not available in this build (its subsystem is not built yet)";
}

// Runs the row's handler; an exception from inside an operation becomes the call's error.
InvokeResult run_row(const Row& row, const InvokeCall& call, const ZevoState& state) {
    // The context refers to call and state without copying them, so both must live until the
    // handler has returned. The row must have a handler, which dispatch checks before it gets
    // here.
    Ctx ctx{row.name, Args(row.name, call.args, call.bytes_payload), state};
    try {
        return row.handler(ctx);
    } catch (const std::exception& e) {
        // Logged as well as returned, because the reply may be dropped when the caller's time
        // limit has already passed.
        log::error("[IPC] " + std::string(row.name) + ": " + e.what());
        return InvokeResult::fail("Command " + std::string(row.name) + " failed: " + e.what());
    }
}

std::string_view trim_view(std::string_view s) {
    // Text made up of white space alone gives an empty view. The early return is needed because
    // npos cannot serve as a start position for substr.
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// ---------------------------------------------------------------------------

const std::vector<CommandInfo>& command_list() {
    static const std::vector<CommandInfo> list = [] {
        std::vector<CommandInfo> l;
        // The third field tells whether the command can run in this build, so a caller can list
        // the unbuilt ones without invoking them.
        for (const auto& r : kRows) l.push_back({r.name, r.mode, r.handler != nullptr});
        return l;
    }();
    return list;
}

const CommandInfo* find_command(std::string_view name) {
    const Row* row = find_row(name);
    if (!row) return nullptr;
    // Pointer difference gives the row's index in the table, which is also its index in the list:
    // the first row gives 0, the second 1. This holds as long as command_list adds one entry per
    // row and does not sort or filter.
    return &command_list()[static_cast<std::size_t>(row - kRows)];
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string refused_text(std::string_view name) {
    return "Command " + std::string(name) +
           " refused: the IPC bridge answers only the application's own page in the top frame";
}

bool is_app_origin(const CallerOrigin& origin, std::uint16_t app_port) {
    // Both conditions are needed: a page with the right address inside a frame is refused, and so
    // is a top frame that shows another address.
    return origin.top_frame && platform::is_app_url(origin.url, app_port);
}

void set_local_chat_engine(LocalChatEngine engine) {
    // Replaces the whole engine in one step, so a chat call copies either the old set of functions
    // or the new one and never a mixture.
    std::lock_guard lock(g_engine_mutex);
    g_engine = std::move(engine);
}

std::string default_local_chat_system_prompt() {
    // Built as JSON and then dumped, so the quotes and braces in the prompt form valid JSON. This
    // JSON type sorts its keys, so "arguments" stands before "name" in the text.
    const json tool_call = {{"name", "web_search"}, {"arguments", {{"query", "..."}}}};
    return "Sen " + get_agent_name() +
           " adlı bir ZEVO-OS bilişsel ajansın. Kullanıcıya kısa, doğrudan, Türkçe yanıt ver. Gerekirse web aramak "
           "için <tool_call>" +
           tool_call.dump() + "</tool_call> sözdizimini kullan.";
}

std::uint64_t local_chat_token_limit(std::optional<std::uint64_t> requested) {
    // No request gives 512. A requested number is capped but never raised: 100 stays 100, 5000
    // becomes 2048, and 0 stays 0.
    if (!requested) return 512;
    return std::min<std::uint64_t>(*requested, 2048);
}

Dispatcher::Dispatcher(ZevoState state, std::uint16_t app_port) : state_(std::move(state)), app_port_(app_port) {}

// Returns false just for a name that is not in the table. A refused or unbuilt command returns
// true, because it has been answered as such. Each path calls reply once: before returning for
// Sync rows, possibly after it for the others.
bool Dispatcher::dispatch(InvokeCall call, Reply reply) const {
    // The origin is checked before the name is looked up, so a foreign page gets the same refusal
    // whether or not the command exists. The check applies when the call carries an origin; a call
    // without one goes straight on.
    if (call.origin && !is_app_origin(*call.origin, app_port_)) {
        log::warn("[IPC] refused " + call.name + " from " + call.origin->url);
        reply(InvokeResult::fail(refused_text(call.name)));
        return true;
    }
    const Row* row = find_row(call.name);
    if (!row) {
        reply(InvokeResult::fail(not_found_text(call.name)));
        return false;
    }
    // Must come before run_row, which calls the handler through its pointer without testing it.
    if (!row->handler) {
        reply(InvokeResult::fail(unavailable_text(row->name)));
        return true;
    }
    auto& pool = base::shared_runtime().blocking_pool();
    // Sync is the one mode told apart here. Async and AsyncState both take the path at the end and
    // run on the pool.
    if (row->mode == Mode::Sync) {
        if (row->limit.count() == 0) {
            // The handler runs on the caller's own thread, so dispatch returns when the work and
            // the reply are done. A slow operation would hold that thread, which is why such rows
            // are given a limit or another mode.
            reply(run_row(*row, call, state_));
            return true;
        }
        // The caller still waits for the answer, but never longer than the limit;
        // a late result is dropped.
        auto job = std::make_shared<std::packaged_task<InvokeResult()>>(
            [row, call, state = state_] { return run_row(*row, call, state); });
        // The future must be taken before the task is posted. Unlike one from std::async, it does
        // not wait in its destructor, so returning after a timeout does not block on the
        // unfinished job.
        auto answer = job->get_future();
        asio::post(pool, [job] { (*job)(); });
        // Time spent queued for a free pool thread counts towards the limit. After a timeout the
        // job is not cancelled: it runs on with its own copies of the call and state, keeps its
        // pool thread, and may still complete its side effects.
        if (answer.wait_for(row->limit) != std::future_status::ready) {
            reply(InvokeResult::fail("Command " + std::string(row->name) + " did not finish within " +
                                     std::to_string(row->limit.count()) + " s"));
            return true;
        }
        reply(answer.get());
        return true;
    }
    // Async: the operations block (HTTP, child processes, model runs), so the
    // task runs on the runtime's blocking pool and answers when it ends.
    asio::post(pool, [row, call = std::move(call), state = state_, reply = std::move(reply)] {
        // By now the caller may have returned, so the closure owns the call, the state and the
        // reply. The row pointer needs no copy because it refers to the constant table. The reply
        // is made on a pool thread, and whoever supplied it must allow for that.
        reply(run_row(*row, call, state));
    });
    return true;
}

// Blocks the calling thread until the reply arrives. For Async rows that wait has no limit and
// needs a pool thread, so calling this from a pool task occupies one thread while it waits for
// another.
InvokeResult Dispatcher::invoke(std::string name, json args, std::optional<CallerOrigin> origin) const {
    // The promise is shared with the reply callback, which may run on another thread. It can be
    // set just once, and this relies on dispatch replying exactly once per call.
    auto done = std::make_shared<std::promise<InvokeResult>>();
    auto answer = done->get_future();
    // The third field marks the call as ordinary JSON and not a byte payload. An origin left out
    // by the caller stays empty, and dispatch then skips the origin check.
    InvokeCall call{std::move(name), std::move(args), false, std::move(origin)};
    dispatch(std::move(call), [done](InvokeResult r) { done->set_value(std::move(r)); });
    return answer.get();
}

std::filesystem::path plugin_workspace_root() {
    namespace fs = std::filesystem;
    const std::string stored = base::read_trimmed(base::zevo_dir() / "workspace.txt");
    std::error_code ec;
    // The stored path wins if it is a directory or can be made into one. The error of
    // create_directories is not decisive; the is_directory test after it is. An empty entry, or
    // one that cannot be used, leads to the folder under the home directory.
    if (!stored.empty()) {
        fs::create_directories(stored, ec);
        if (fs::is_directory(stored, ec)) return stored;
    }
    const fs::path fallback = fs::path(base::home_or_dot()) / "Documents" / "ZEVO";
    fs::create_directories(fallback, ec);
    // The path is returned whether or not the folder could be created, so callers meet any problem
    // when they use it.
    return fallback;
}

namespace {
// The window's own plugins: opening a web address in the system browser, and
// file operations inside the data folder and the workspace.
bool run_window_plugin(const platform::BridgeCall& call, const platform::BridgeReply& reply) {
    // Returns true when the call was answered here, even with an error, and false when the name
    // belongs to no plugin. In the second case reply has not been used and the caller must still
    // answer. A missing or non-text url becomes an empty string and goes to open_url, whose status
    // decides the reply.
    if (call.name == "shell.open") {
        const auto url = call.args.is_object() && call.args.contains("url") && call.args["url"].is_string()
                             ? call.args["url"].get<std::string>()
                             : std::string();
        auto st = platform::open_url(url);
        st.ok() ? reply(true, "null") : reply(false, st.error());
        return true;
    }
    if (platform::is_fs_plugin_command(call.name)) {
        // The allowed roots are worked out for each call, so a changed workspace.txt takes effect
        // on the next file operation.
        auto r = platform::run_fs_plugin(call.name, call.args, {base::zevo_dir(), plugin_workspace_root()});
        // The replace handler writes a replacement character for bytes that are not valid UTF-8.
        // The default would throw, and no handler here would turn that into a reply.
        r.ok() ? reply(true, r.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
               : reply(false, r.error());
        return true;
    }
    return false;
}
}  // namespace

platform::BridgeHandler make_bridge_handler(std::shared_ptr<const Dispatcher> dispatcher) {
    return [dispatcher](platform::BridgeCall call, platform::BridgeReply reply) {
        // A dot separates plugin names such as shell.open from table commands, none of which
        // contains one. Plugin calls do not pass through dispatch, so the origin has to be checked
        // here before any of them runs. A dotted name that no plugin takes goes on to dispatch and
        // is answered as not found.
        if (call.name.find('.') != std::string::npos) {
            if (!is_app_origin(CallerOrigin{call.page_url, call.top_frame}, dispatcher->app_port()))
                return reply(false, refused_text(call.name));
            if (run_window_plugin(call, reply)) return;
        }
        // The call is taken apart by moves, so this must stay after the plugin attempt, which
        // still needs the name and arguments. Bridge calls carry their origin at this point, so
        // dispatch checks table commands as well.
        InvokeCall invoke{std::move(call.name), std::move(call.args), call.bytes_payload,
                          CallerOrigin{std::move(call.page_url), call.top_frame}};
        dispatcher->dispatch(std::move(invoke), [reply = std::move(reply)](InvokeResult r) {
            // The bridge expects text: compact JSON on success, or the plain error message. The
            // lambda may run on a pool thread, after the handler itself has returned.
            if (r.ok())
                reply(true, r.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            else
                reply(false, r.error());
        });
    };
}

// Gives the port set in the environment, or 5318 when the setting is absent or not a port from 1
// to 65535. " 8080 " gives 8080, while "+80", "80a", "0" and "70000" all give 5318. A bad setting
// is not reported.
std::uint16_t http_port_from_env() {
    auto v = env::get("ZEVO_HTTP_PORT");
    if (!v) return 5318;
    auto t = trim_view(*v);
    unsigned long port = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return 5318;
        port = port * 10 + static_cast<unsigned long>(ch - '0');
        // Testing after each digit keeps the number small: at most 65535 goes into the next step,
        // so the product cannot exceed 655359 and a long run of digits cannot overflow.
        if (port > 65535) return 5318;
    }
    // A text without digits to read passes through the loop untouched and is caught here together
    // with zero. The cast fits because the loop has already bounded the value.
    return t.empty() || port == 0 ? 5318 : static_cast<std::uint16_t>(port);
}

}  // namespace zevo::core
