/*
 * Turns typed calls into commands on the swarm channel and turns the JSON answers back into typed
 * results. A sender function packs its arguments into a JSON object; ask queues it with a reply
 * slot through request_outcome, waits, and hands the answer to a reader that checks its type,
 * while tell queues it without a slot. A reply keeps two kinds of failure apart: the channel gave
 * no answer, or an answer came and was an error or had the wrong shape. CommandArgs does the
 * opposite job, reading named fields out of such an argument object with errors that name the
 * field and the command. One process-wide sender, guarded by a mutex, can be set once and copied
 * out by whoever needs it.
 */
#include "swarm/commands.hpp"

#include <limits>
#include <mutex>
#include <optional>

#include "shards/vip_credential.hpp"
#include "swarm/ledger.hpp"

namespace zevo::swarm {
namespace {
// A static inside a function is built on first use, even when several threads arrive at once, so
// it is ready for calls made during start-up.
std::mutex& tx_mutex() {
    static std::mutex m;
    return m;
}
// Touch the slot only while holding tx_mutex; the returned reference carries no lock of its own.
std::optional<SwarmSender>& tx_slot() {
    static std::optional<SwarmSender> slot;
    return slot;
}

using json = nlohmann::json;

std::string kind_text(SwarmKind kind) { return std::string(kind_name(kind)); }

// Sends one command of `kind` and reads its answer with `read` (a function of
// the JSON answer returning Result<T>).
template <class T, class Read>
SwarmReply<T> ask(const SwarmSender& tx, SwarmKind kind, json args, std::chrono::milliseconds timeout, Read read) {
    auto outcome = request_outcome(tx, kind_text(kind), std::move(args), timeout);
    SwarmReply<T> out;
    out.failure = outcome.failure;
    out.channel_error = std::move(outcome.channel_error);
    // Without an answer from the channel `answer` is not filled in, so callers must look at
    // `failure` first.
    if (outcome.failure != RequestFailure::None) return out;
    // Here the channel worked but the command itself failed; its error text is passed on unchanged
    // and `failure` stays None.
    if (!outcome.answer) {
        out.answer = Result<T>::fail(outcome.answer.error());
        return out;
    }
    out.answer = read(outcome.answer.value());
    return out;
}

// Builds the error for an answer of the wrong JSON type, naming the type that came: a text where a
// list was due ends in "expected a list of texts, got string".
template <class T>
Result<T> wrong_answer(SwarmKind kind, const json& value, std::string_view expected) {
    return Result<T>::fail("swarm answer for " + kind_text(kind) + ": expected " + std::string(expected) + ", got " +
                           value.type_name());
}

// For commands whose answer carries no data. Success must be an explicit null; another value is an
// error, so a change of the answer's shape does not pass unnoticed.
SwarmReply<void> ask_done(const SwarmSender& tx, SwarmKind kind, json args, std::chrono::milliseconds timeout) {
    return ask<void>(tx, kind, std::move(args), timeout, [kind](const json& v) -> Status {
        if (!v.is_null()) return wrong_answer<void>(kind, v, "null");
        return Status::success();
    });
}

// Kinds without an answer: queued is done.
SwarmReply<void> tell(const SwarmSender& tx, SwarmKind kind, json args) {
    SwarmReply<void> out;
    SwarmSender sender = tx;
    // The null in the last place is the reply slot, so the receiver has nowhere to answer and must
    // test for it. No deadline is given here, and a status other than Sent is reported as a closed
    // channel.
    if (sender.send(SwarmCommand{kind_text(kind), std::move(args), nullptr}) != base::SendStatus::Sent) {
        out.failure = RequestFailure::SendFailed;
        out.channel_error = "channel closed";
        return out;
    }
    out.answer = Status::success();
    return out;
}

// All or nothing: one entry that is not a text fails the whole list. An empty list is a valid
// answer.
Result<std::vector<std::string>> read_strings(SwarmKind kind, const json& v) {
    using R = Result<std::vector<std::string>>;
    if (!v.is_array()) return wrong_answer<std::vector<std::string>>(kind, v, "a list of texts");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return R::fail("swarm answer for " + kind_text(kind) + ": a list entry is not a text");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// A whole number of at least 0, however the JSON value stores it.
std::optional<std::uint64_t> as_unsigned(const json& v) {
    // The unsigned test must come first, because is_number_integer is true for unsigned values
    // too, and 2^63 read as a signed number would come out negative. Fractional types such as 3.0
    // give nothing, even when the value is whole.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const json& v) {
    // 4294967295 passes and 4294967296 gives nothing; without the range test the cast below would
    // turn the latter into 0.
    auto n = as_unsigned(v);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// The counterpart of u32_array, with the same all-or-nothing rule as read_strings.
Result<std::vector<std::uint32_t>> read_u32s(SwarmKind kind, const json& v) {
    using R = Result<std::vector<std::uint32_t>>;
    if (!v.is_array()) return wrong_answer<std::vector<std::uint32_t>>(kind, v, "a list of shard ids");
    std::vector<std::uint32_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto id = as_u32(e);
        if (!id) return R::fail("swarm answer for " + kind_text(kind) + ": a shard id is not a 32-bit number");
        out.push_back(*id);
    }
    return out;
}

json u32_array(const std::vector<std::uint32_t>& ids) {
    // Starts as an array on purpose: a default JSON value is null, so an empty list would travel
    // as null and be refused by u32_list.
    json a = json::array();
    for (auto id : ids) a.push_back(id);
    return a;
}

}  // namespace

// The enum value is the index into the name table, so the enumerators must run from 0 without gaps
// and in the table's order.
std::string_view kind_name(SwarmKind kind) { return kSwarmKindNames[static_cast<std::size_t>(kind)]; }

std::optional<SwarmKind> kind_from_name(std::string_view name) {
    // The position found is the enum value, the reverse of kind_name. Names must match exactly,
    // including case.
    for (std::size_t i = 0; i < kSwarmKindNames.size(); ++i)
        if (kSwarmKindNames[i] == name) return static_cast<SwarmKind>(i);
    return std::nullopt;
}

bool kind_answers(SwarmKind kind) {
    // These three are the kinds sent through tell. A kind moved between tell and ask must be
    // changed here as well, or this function will disagree with whether a reply slot is sent.
    return kind != SwarmKind::DialOrBootstrap && kind != SwarmKind::UpdateHeartbeat && kind != SwarmKind::AwardCredit;
}

bool set_global_swarm_tx(SwarmSender sender) {
    std::lock_guard lock(tx_mutex());
    // The first sender stays for the life of the process; a later call changes nothing and returns
    // false.
    if (tx_slot()) return false;
    tx_slot() = std::move(sender);
    return true;
}

SwarmSender global_swarm_tx() {
    std::lock_guard lock(tx_mutex());
    // Returns a copy, so the lock is released before the caller starts a send that may block.
    // Before a sender is set, the result is a default-constructed one.
    return tx_slot() ? *tx_slot() : SwarmSender{};
}

RequestOutcome request_outcome(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout) {
    // The promise travels with the command while the future stays here, which is how the answer
    // comes back from another thread.
    auto reply = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto answer = reply->get_future();
    // One deadline for the wait for room in the channel and for the answer.
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // A huge timeout would overflow when added to the current time, so it becomes time_point::max,
    // which means no deadline further down. Otherwise both waits share one budget: with 500 ms, a
    // send that waits 200 ms for room leaves 300 ms for the answer.
    const auto deadline = timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                              ? Clock::time_point::max()
                              : now + timeout;
    SwarmSender sender = tx;
    // The reply slot is moved, not copied. If this function kept a pointer to it, a command
    // dropped unanswered would not break the promise, and a wait without a deadline would hang.
    switch (sender.send_until(SwarmCommand{std::move(kind), std::move(args), std::move(reply)}, deadline)) {
        case base::SendStatus::Sent: break;
        case base::SendStatus::Full: return RequestOutcome{RequestFailure::SendFailed, "timed out"};
        case base::SendStatus::Closed: return RequestOutcome{RequestFailure::SendFailed, "channel closed"};
    }
    // wait_until is skipped for the no-deadline value. A timeout from here on is ReplyDropped, not
    // SendFailed: the command was already queued and may still be carried out, so sending it again
    // can make it run twice.
    if (deadline == Clock::time_point::max())
        answer.wait();
    else if (answer.wait_until(deadline) != std::future_status::ready)
        return RequestOutcome{RequestFailure::ReplyDropped, "timed out"};
    try {
        // get throws future_error if the promise was destroyed without a value, which the handler
        // below turns into ReplyDropped.
        return RequestOutcome{RequestFailure::None, "", answer.get()};
    } catch (const std::future_error&) {
        // The engine let go of the reply slot without answering.
        return RequestOutcome{RequestFailure::ReplyDropped, "channel closed"};
    }
}

// Folds channel failures and command errors into one Result, so they differ only in their text,
// for example "swarm reply dropped: timed out". Use request_outcome where the caller must act on
// the difference.
Result<nlohmann::json> request(const SwarmSender& tx, std::string kind, nlohmann::json args,
                               std::chrono::milliseconds timeout) {
    auto outcome = request_outcome(tx, std::move(kind), std::move(args), timeout);
    switch (outcome.failure) {
        case RequestFailure::SendFailed:
            return Result<nlohmann::json>::fail("swarm channel closed: " + outcome.channel_error);
        case RequestFailure::ReplyDropped:
            return Result<nlohmann::json>::fail("swarm reply dropped: " + outcome.channel_error);
        case RequestFailure::None: break;
    }
    return std::move(outcome.answer);
}

// ---- senders ----

SwarmReply<void> dial_or_bootstrap(const SwarmSender& tx, std::string address) {
    // Each inner pair of braces holds a name and a value and becomes one member, so this builds an
    // object, the form CommandArgs requires.
    return tell(tx, SwarmKind::DialOrBootstrap, json{{"address", std::move(address)}});
}

SwarmReply<void> update_heartbeat(const SwarmSender& tx, std::string node_id, std::vector<std::uint32_t> shard_ids) {
    return tell(tx, SwarmKind::UpdateHeartbeat, json{{"node_id", std::move(node_id)}, {"shard_ids", u32_array(shard_ids)}});
}

SwarmReply<void> award_credit(const SwarmSender& tx, std::string node_id, std::uint64_t amount) {
    return tell(tx, SwarmKind::AwardCredit, json{{"node_id", std::move(node_id)}, {"amount", amount}});
}

SwarmReply<void> publish_inference(const SwarmSender& tx, std::string topic, Bytes payload,
                                   std::chrono::milliseconds timeout) {
    // The payload goes in as a JSON binary value because bytes_of accepts nothing else, neither a
    // text nor a list of numbers.
    return ask_done(tx, SwarmKind::PublishInference,
                    json{{"topic", std::move(topic)}, {"payload", binary_value(std::move(payload))}}, timeout);
}

SwarmReply<std::vector<std::string>> list_peers(const SwarmSender& tx, std::chrono::milliseconds timeout) {
    // Even without arguments an empty object is sent, not null, so the arguments have the same
    // form for every kind.
    return ask<std::vector<std::string>>(tx, SwarmKind::ListPeers, json::object(), timeout,
                                         [](const json& v) { return read_strings(SwarmKind::ListPeers, v); });
}

SwarmReply<std::vector<std::string>> get_routing_table(const SwarmSender& tx, std::chrono::milliseconds timeout) {
    return ask<std::vector<std::string>>(tx, SwarmKind::GetRoutingTable, json::object(), timeout,
                                         [](const json& v) { return read_strings(SwarmKind::GetRoutingTable, v); });
}

// The member names must stay the same as those read in package_from_value; the two functions are a
// pair.
nlohmann::json package_value(const TokenPackage& package) {
    return json{{"id", package.id}, {"payload", binary_value(package.payload)}, {"seq", package.seq}};
}

Result<TokenPackage> package_from_value(std::string_view kind, const nlohmann::json& value) {
    using R = Result<TokenPackage>;
    // `kind` serves only the error texts, so a caller may pass a phrase: with "PullPackage answer"
    // and no seq the error reads "bad argument seq for PullPackage answer: missing". The first bad
    // field ends the reading.
    CommandArgs a(kind, value);
    auto id = a.str("id");
    if (!id) return R::fail(id.error());
    auto payload = a.bytes("payload");
    if (!payload) return R::fail(payload.error());
    auto seq = a.u64("seq");
    if (!seq) return R::fail(seq.error());
    return TokenPackage{std::move(*id), std::move(*payload), *seq};
}

SwarmReply<void> push_package(const SwarmSender& tx, const TokenPackage& package, std::chrono::milliseconds timeout) {
    return ask_done(tx, SwarmKind::PushPackage, json{{"package", package_value(package)}}, timeout);
}

SwarmReply<std::optional<TokenPackage>> pull_package(const SwarmSender& tx, std::string package_id,
                                                     std::string node_id, bool take,
                                                     std::chrono::milliseconds timeout) {
    using T = std::optional<TokenPackage>;
    json args{{"package_id", std::move(package_id)}, {"node_id", std::move(node_id)}, {"take", take}};
    return ask<T>(tx, SwarmKind::PullPackage, std::move(args), timeout, [](const json& v) -> Result<T> {
        // Null means there is no package. That is a successful answer with an empty optional, not
        // an error.
        if (v.is_null()) return T{};
        auto p = package_from_value("PullPackage answer", v);
        if (!p) return Result<T>::fail(p.error());
        return T{std::move(*p)};
    });
}

SwarmReply<std::uint64_t> get_credits(const SwarmSender& tx, std::string node_id, std::chrono::milliseconds timeout) {
    return ask<std::uint64_t>(tx, SwarmKind::GetCredits, json{{"node_id", std::move(node_id)}}, timeout,
                              [](const json& v) -> Result<std::uint64_t> {
                                  // Accepts the number in either JSON integer form; a negative or
                                  // fractional value is refused.
                                  auto n = as_unsigned(v);
                                  if (!n) return wrong_answer<std::uint64_t>(SwarmKind::GetCredits, v, "a number");
                                  return *n;
                              });
}

SwarmReply<bool> verify_twin_packets(const SwarmSender& tx, std::string package_id, std::string packet_a,
                                     std::string node_a, std::string packet_b, std::string node_b,
                                     std::chrono::milliseconds timeout) {
    json args{{"package_id", std::move(package_id)}, {"packet_a", std::move(packet_a)}, {"node_a", std::move(node_a)},
              {"packet_b", std::move(packet_b)},     {"node_b", std::move(node_b)}};
    return ask<bool>(tx, SwarmKind::VerifyTwinPackets, std::move(args), timeout, [](const json& v) -> Result<bool> {
        // Only a real boolean counts. 0 or 1 is an error, so a malformed answer cannot pass for a
        // verdict.
        if (!v.is_boolean()) return wrong_answer<bool>(SwarmKind::VerifyTwinPackets, v, "a boolean");
        return v.get<bool>();
    });
}

SwarmReply<std::optional<std::string>> peer_for_expert(const SwarmSender& tx, std::uint16_t expert_id,
                                                       std::chrono::milliseconds timeout) {
    using T = std::optional<std::string>;
    return ask<T>(tx, SwarmKind::PeerForExpert, json{{"expert_id", expert_id}}, timeout, [](const json& v) -> Result<T> {
        // Null is a valid answer that names no peer, so callers must test the optional as well as
        // the Result.
        if (v.is_null()) return T{};
        if (!v.is_string()) return wrong_answer<T>(SwarmKind::PeerForExpert, v, "a text or null");
        return T{v.get<std::string>()};
    });
}

SwarmReply<std::vector<std::uint32_t>> local_shard_ids(const SwarmSender& tx, std::chrono::milliseconds timeout) {
    return ask<std::vector<std::uint32_t>>(tx, SwarmKind::LocalShardIds, json::object(), timeout,
                                           [](const json& v) { return read_u32s(SwarmKind::LocalShardIds, v); });
}

SwarmReply<void> publish_vip_multimodal(const SwarmSender& tx, const shards::VipCredential& credential,
                                        std::string request_json, std::chrono::milliseconds timeout) {
    // to_json gives its keys in declared order, but this conversion to plain json sorts them by
    // name. The receiver must therefore not depend on key order.
    json args{{"credential", json(shards::to_json(credential))}, {"request_json", std::move(request_json)}};
    return ask_done(tx, SwarmKind::PublishVipMultimodal, std::move(args), timeout);
}

SwarmReply<std::vector<std::string>> find_shard_hosts(const SwarmSender& tx, std::uint32_t shard_id,
                                                      std::chrono::milliseconds timeout) {
    return ask<std::vector<std::string>>(tx, SwarmKind::FindShardHosts, json{{"shard_id", shard_id}}, timeout,
                                         [](const json& v) { return read_strings(SwarmKind::FindShardHosts, v); });
}

SwarmReply<std::vector<std::string>> find_shard_providers(const SwarmSender& tx, std::string model,
                                                          std::uint32_t shard_id, std::chrono::milliseconds timeout) {
    // Unlike find_shard_hosts, this also sends the model, so the shard id is looked up within the
    // named model.
    return ask<std::vector<std::string>>(tx, SwarmKind::FindShardProviders,
                                         json{{"model", std::move(model)}, {"shard_id", shard_id}}, timeout,
                                         [](const json& v) { return read_strings(SwarmKind::FindShardProviders, v); });
}

SwarmReply<Bytes> fetch_shard(const SwarmSender& tx, std::string peer_id, std::string model, std::uint32_t shard_id,
                              std::chrono::milliseconds timeout) {
    json args{{"peer_id", std::move(peer_id)}, {"model", std::move(model)}, {"shard_id", shard_id}};
    return ask<Bytes>(tx, SwarmKind::FetchShard, std::move(args), timeout, [](const json& v) -> Result<Bytes> {
        // Checks the JSON type and nothing about the content; the comparison with the shard's
        // digest is made in store_fetched_shard.
        auto bytes = bytes_of(v);
        if (!bytes) return wrong_answer<Bytes>(SwarmKind::FetchShard, v, "bytes");
        return std::move(*bytes);
    });
}

SwarmReply<std::map<std::string, std::vector<std::uint32_t>>> shard_distribution(const SwarmSender& tx,
                                                                                  std::chrono::milliseconds timeout) {
    using T = std::map<std::string, std::vector<std::uint32_t>>;
    return ask<T>(tx, SwarmKind::ShardDistribution, json::object(), timeout, [](const json& v) -> Result<T> {
        if (!v.is_object()) return wrong_answer<T>(SwarmKind::ShardDistribution, v, "an object");
        T out;
        for (const auto& [node, ids] : v.items()) {
            // One bad id list fails the whole map, so a caller does not get a partial
            // distribution. The error names the command, not the node.
            auto list = read_u32s(SwarmKind::ShardDistribution, ids);
            if (!list) return Result<T>::fail(list.error());
            out.emplace(node, std::move(*list));
        }
        return out;
    });
}

SwarmReply<void> publish_federated_bundle(const SwarmSender& tx, std::string payload_json,
                                          std::chrono::milliseconds timeout) {
    // The bundle is passed as one text and is not parsed here, so malformed JSON inside it is not
    // noticed at this point.
    return ask_done(tx, SwarmKind::PublishFederatedBundle, json{{"payload_json", std::move(payload_json)}}, timeout);
}

SwarmReply<void> publish_agent_prompt(const SwarmSender& tx, std::string to, std::string from,
                                      std::string conversation_id, std::string ciphertext_hex,
                                      std::chrono::milliseconds timeout) {
    // The texts are sent as given; in particular `ciphertext_hex` is not checked for being hex.
    json args{{"to", std::move(to)},
              {"from", std::move(from)},
              {"conversation_id", std::move(conversation_id)},
              {"ciphertext_hex", std::move(ciphertext_hex)}};
    return ask_done(tx, SwarmKind::PublishAgentPrompt, std::move(args), timeout);
}

// ---- arguments ----

nlohmann::json binary_value(Bytes bytes) { return json::binary(std::move(bytes)); }

// An empty binary value gives an empty Bytes, which is different from nothing. The result is a
// copy and drops the JSON value's binary subtype, if it has one.
std::optional<Bytes> bytes_of(const nlohmann::json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& b = value.get_binary();
    return Bytes(b.begin(), b.end());
}

std::string CommandArgs::bad(const char* name, std::string_view reason) const {
    return "bad argument " + std::string(name) + " for " + std::string(kind_) + ": " + std::string(reason);
}

Result<const nlohmann::json*> CommandArgs::field(const char* name) const {
    using R = Result<const json*>;
    // find on a non-object would just report no match, so without this test the error would
    // wrongly say that the field is missing.
    if (!args_.is_object()) return R::fail(bad(name, "the arguments are not an object"));
    auto it = args_.find(name);
    if (it == args_.end()) return R::fail(bad(name, "missing"));
    // The pointer leads into the argument object, so it holds only while that object exists
    // unchanged. A field that is present but null gets this far and is refused by the caller's
    // type check.
    return &*it;
}

Result<std::string> CommandArgs::str(const char* name) const {
    auto f = field(name);
    if (!f) return Result<std::string>::fail(f.error());
    if (!(*f)->is_string()) return Result<std::string>::fail(bad(name, "expected a text"));
    return (*f)->get<std::string>();
}

Result<bool> CommandArgs::boolean(const char* name) const {
    auto f = field(name);
    if (!f) return Result<bool>::fail(f.error());
    // There is no conversion from numbers or texts: 1 and "true" are both refused.
    if (!(*f)->is_boolean()) return Result<bool>::fail(bad(name, "expected true or false"));
    return (*f)->get<bool>();
}

// The common range check behind u16, u32 and u64. `max` itself is allowed: with a limit of 65535,
// 65535 passes and 70000 fails with "above 65535".
Result<std::uint64_t> CommandArgs::unsigned_in(const char* name, std::uint64_t max) const {
    using R = Result<std::uint64_t>;
    auto f = field(name);
    if (!f) return R::fail(f.error());
    auto n = as_unsigned(**f);
    if (!n) return R::fail(bad(name, "expected a whole number of at least 0"));
    if (*n > max) return R::fail(bad(name, "above " + std::to_string(max)));
    return *n;
}

Result<std::uint16_t> CommandArgs::u16(const char* name) const {
    auto n = unsigned_in(name, std::numeric_limits<std::uint16_t>::max());
    if (!n) return Result<std::uint16_t>::fail(n.error());
    // The limit passed above makes this narrowing lossless; keep the two types in step.
    return static_cast<std::uint16_t>(*n);
}

Result<std::uint32_t> CommandArgs::u32(const char* name) const {
    auto n = unsigned_in(name, std::numeric_limits<std::uint32_t>::max());
    if (!n) return Result<std::uint32_t>::fail(n.error());
    return static_cast<std::uint32_t>(*n);
}

Result<std::uint64_t> CommandArgs::u64(const char* name) const {
    // With the type's own maximum as the limit, the range test cannot fail; what remains is the
    // check for a whole number of at least 0.
    return unsigned_in(name, std::numeric_limits<std::uint64_t>::max());
}

Result<Bytes> CommandArgs::bytes(const char* name) const {
    auto f = field(name);
    if (!f) return Result<Bytes>::fail(f.error());
    // Field is dereferenced twice: once for the Result and once for the pointer it holds.
    auto b = bytes_of(**f);
    if (!b) return Result<Bytes>::fail(bad(name, "expected bytes"));
    return std::move(*b);
}

Result<std::vector<std::uint32_t>> CommandArgs::u32_list(const char* name) const {
    using R = Result<std::vector<std::uint32_t>>;
    auto f = field(name);
    if (!f) return R::fail(f.error());
    if (!(*f)->is_array()) return R::fail(bad(name, "expected a list of 32-bit numbers"));
    std::vector<std::uint32_t> out;
    out.reserve((*f)->size());
    for (const auto& e : **f) {
        auto id = as_u32(e);
        // A negative, fractional or too large entry refuses the whole list, with the same text as
        // a field that is no list. An empty list is accepted.
        if (!id) return R::fail(bad(name, "expected a list of 32-bit numbers"));
        out.push_back(*id);
    }
    return out;
}

Result<nlohmann::json> CommandArgs::object(const char* name) const {
    auto f = field(name);
    if (!f) return Result<json>::fail(f.error());
    if (!(*f)->is_object()) return Result<json>::fail(bad(name, "expected an object"));
    // Returns a copy, so the result stays usable after the argument object is gone.
    return **f;
}

}  // namespace zevo::swarm
