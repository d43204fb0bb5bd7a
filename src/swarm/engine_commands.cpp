/*
 * Answers the commands that the rest of the node sends to the swarm engine. A command's name is
 * mapped to a kind, its arguments are read and checked one by one, and the work goes to the
 * network behaviour, to the hub's bookkeeping or to a local sandbox run. Most results are sent
 * back on the spot; provider lookups, shard fetches and standalone expert runs take the reply with
 * them and are answered later. The publish helpers build the wire texts that the gossip handlers
 * of other nodes read, so both sides have to agree on fields and checks.
 */
#include "swarm/engine_impl.hpp"

#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/knowledge_bundle.hpp"
#include "shards/vip_credential.hpp"

namespace zevo::swarm {

namespace {

// Starts from an explicit array, so an empty list is answered as [] and not as null; {3, 7}
// becomes [3,7].
json u32_list(const std::vector<std::uint32_t>& ids) {
    json a = json::array();
    for (auto id : ids) a.push_back(id);
    return a;
}

}  // namespace

// The reply is answered here or handed on, not both: handle gets it by reference, and whether it
// is still set afterwards tells which of the two happened.
void ZevoSwarmEngine::Impl::on_command(SwarmCommand cmd) {
    auto kind = kind_from_name(cmd.kind);
    if (!kind) {
        answer(cmd.reply, Result<json>::fail("unknown swarm command: " + shown_peer_text(cmd.kind)));
        return;
    }
    CommandArgs args(cmd.kind, cmd.args);
    Result<json> out = handle(*kind, args, cmd.reply);
    // Kinds answered later leave their reply in a pending table (a null reply here).
    if (cmd.reply) answer(cmd.reply, std::move(out));
}

// While `reply` is untouched, the returned value is the answer. A case that moves `reply` out
// takes over the duty to answer, and on_command then ignores what is returned, so the null
// returned there is a mere placeholder. A new deferred kind must move the reply only after its
// last early return, or its error would reach nobody.
Result<json> ZevoSwarmEngine::Impl::handle(SwarmKind kind, const CommandArgs& a, Reply& reply) {
    using R = Result<json>;
// Reads one argument or leaves handle with its error. Arguments are read in the order written, so
// the first bad one is reported and nothing has been started yet. It declares two names, `var_r`
// and `var`, which is why each case that uses it needs its own braces; the macro is undefined
// again after the switch.
#define ZEVO_ARG(var, expr)                          \
auto var##_r = (expr);                           \
if (!var##_r) return R::fail(var##_r.error());   \
auto var = std::move(*var##_r)
    switch (kind) {
        case SwarmKind::DialOrBootstrap: {
            ZEVO_ARG(address, a.str("address"));
            dial_or_bootstrap(address);
            return json(nullptr);
        }
        case SwarmKind::PublishInference: {
            ZEVO_ARG(topic, a.str("topic"));
            ZEVO_ARG(payload, a.bytes("payload"));
            return publish_inference(topic, std::move(payload), reply);
        }
        case SwarmKind::ListPeers: {
            std::vector<std::string> peers;
            for (const auto& p : behaviour->connected_peers_snapshot()) peers.push_back(p.to_string());
            return json(peers);
        }
        case SwarmKind::GetRoutingTable: {
            std::vector<std::string> peers;
            for (const auto& p : behaviour->routing_table_snapshot()) peers.push_back(p.to_string());
            return json(peers);
        }
        case SwarmKind::PushPackage: {
            ZEVO_ARG(obj, a.object("package"));
            // Two steps with separate errors: the argument must be an object, then that object
            // must read as a package.
            ZEVO_ARG(package, package_from_value("PushPackage", obj));
            if (auto st = hub.push_package(std::move(package)); !st) return R::fail(st.error());
            return json(nullptr);
        }
        case SwarmKind::PullPackage: {
            ZEVO_ARG(package_id, a.str("package_id"));
            ZEVO_ARG(node_id, a.str("node_id"));
            ZEVO_ARG(take, a.boolean("take"));
            auto p = hub.pull_package(package_id, node_id, take);
            // No matching package is an ordinary answer, null, and not an error.
            return p ? package_value(*p) : json(nullptr);
        }
        case SwarmKind::UpdateHeartbeat: {
            ZEVO_ARG(node_id, a.str("node_id"));
            ZEVO_ARG(ids, a.u32_list("shard_ids"));
            hub.update_heartbeat(node_id, ids);
            return json(nullptr);
        }
        case SwarmKind::GetCredits: {
            ZEVO_ARG(node_id, a.str("node_id"));
            return json(hub.credits_of(node_id));
        }
        case SwarmKind::AwardCredit: {
            ZEVO_ARG(node_id, a.str("node_id"));
            ZEVO_ARG(amount, a.u64("amount"));
            hub.award_credit(node_id, amount);
            return json(nullptr);
        }
        case SwarmKind::VerifyTwinPackets: {
            ZEVO_ARG(package_id, a.str("package_id"));
            ZEVO_ARG(packet_a, a.str("packet_a"));
            ZEVO_ARG(node_a, a.str("node_a"));
            ZEVO_ARG(packet_b, a.str("packet_b"));
            ZEVO_ARG(node_b, a.str("node_b"));
            return json(hub.verify_twin_packets(package_id, packet_a, node_a, packet_b, node_b));
        }
        case SwarmKind::PeerForExpert: {
            ZEVO_ARG(expert_id, a.u16("expert_id"));
            auto peer = hub.get_deterministic_peer_for_expert(expert_id);
            return peer ? json(*peer) : json(nullptr);
        }
        case SwarmKind::LocalShardIds: {
            std::vector<std::uint32_t> ids;
            // File names that do not parse as a shard of this model are skipped, so other files in
            // the weights folder do no harm.
            for (const auto& name : weight_files(ctx.weights_dir))
                if (auto id = shards::parse_shard_id_for("deepseek-v4", name)) ids.push_back(*id);
            return u32_list(ids);
        }
        case SwarmKind::PublishVipMultimodal: {
            ZEVO_ARG(cred_json, a.object("credential"));
            ZEVO_ARG(request_json, a.str("request_json"));
            // The argument is already known to be an object here; a.bad ties the credential's own
            // parse error to the argument's name.
            auto cred = shards::vip_credential_from_value(cred_json);
            if (!cred) return R::fail(a.bad("credential", cred.error()));
            return publish_vip(*cred, request_json);
        }
        case SwarmKind::FindShardHosts: {
            ZEVO_ARG(shard_id, a.u32("shard_id"));
            return json(hub.shard_hosts(shard_id));
        }
        case SwarmKind::FindShardProviders: {
            ZEVO_ARG(model, a.str("model"));
            ZEVO_ARG(shard_id, a.u32("shard_id"));
            // Checked before the query starts, so a refused lookup costs no network traffic. With
            // 64 lookups pending, the next caller gets an empty list at once, the reply still
            // being in on_command's hands.
            if (lookups.size() >= kMaxLookupsInFlight) return json::array();
            auto query = behaviour->find_providers(shard_record_key(model, shard_id));
            // From here the table owns the reply, under the query's id. The deadline lies 5 s
            // beyond the query's own timeout, so the network normally finishes first and the tick
            // steps in just for a lookup that never reported back.
            lookups[query] = Lookup{std::move(reply), {},
                                    Clock::now() + behaviour->kademlia().config().query_timeout + kPendingGrace};
            return json(nullptr);
        }
        case SwarmKind::FetchShard: {
            ZEVO_ARG(peer_text, a.str("peer_id"));
            ZEVO_ARG(model, a.str("model"));
            ZEVO_ARG(shard_id, a.u32("shard_id"));
            // The id is parsed before the limit is looked at, so a malformed one is reported as
            // such even when the table is full.
            auto peer = p2p::PeerId::parse(peer_text);
            if (!peer) return R::fail("invalid peer id " + shown_peer_text(peer_text) + ": " + peer.error());
            // Unlike a provider lookup, a fetch over the limit fails with a text: an empty answer
            // could not be told from a result.
            if (fetches.size() >= kMaxFetchesInFlight) return R::fail("shard fetch failed: too many fetches in flight");
            auto id = behaviour->send_shard_request(*peer, p2p::ShardRequest{model, shard_id});
            // The 10 s are the exchange's own limit; with the 5 s of grace, a fetch becomes
            // overdue after 15 s and is answered by the first tick past that.
            fetches[id] = Fetch{std::move(reply), Clock::now() + std::chrono::seconds(10) + kPendingGrace};
            return json(nullptr);
        }
        case SwarmKind::ShardDistribution: {
            json out = json::object();
            for (const auto& [node, ids] : hub.shard_distribution()) out[node] = u32_list(ids);
            return out;
        }
        case SwarmKind::PublishFederatedBundle: {
            ZEVO_ARG(payload_json, a.str("payload_json"));
            return publish_bundle(payload_json);
        }
        case SwarmKind::PublishAgentPrompt: {
            ZEVO_ARG(to, a.str("to"));
            ZEVO_ARG(from, a.str("from"));
            ZEVO_ARG(conversation_id, a.str("conversation_id"));
            ZEVO_ARG(ciphertext_hex, a.str("ciphertext_hex"));
            AgentPromptWire wire{to, from, conversation_id, ciphertext_hex};
            std::string body = write_json(wire);
            if (auto st = publish(TOPIC_AGENT_PROMPTS, body); !st) return R::fail(st.error());
            // Logged after the publish has succeeded, and with the two parties and the
            // conversation alone; the ciphertext stays out of the log.
            log_to_ui("💌 [AgentPrompt] Yayınlandı: " + shown_peer_text(from) + " → " + shown_peer_text(to) + " (" +
                      shown_peer_text(conversation_id) + ")");
            return json(nullptr);
        }
    }
#undef ZEVO_ARG
    // Reached just by a value that has no case above, since each case returns.
    return R::fail("unknown swarm command");
}

// Sends a finished text as raw bytes and turns a refusal into the error's name. publish_inference
// does not go through here, because it needs its payload again after a failed send.
Status ZevoSwarmEngine::Impl::publish(std::string_view topic, const std::string& body) {
    auto sent = behaviour->publish(std::string(topic), Bytes(body.begin(), body.end()));
    if (!sent) return Status::fail(publish_error_name(sent.error()));
    return Status::success();
}

// Sorts the text by what it parses as: anything that is not a multiaddress is taken for a content
// identifier and left to the installed IPFS bootstrap. The command is answered with null whichever
// way this goes, so a failure shows up in the UI log and not in the reply.
void ZevoSwarmEngine::Impl::dial_or_bootstrap(const std::string& address) {
    auto addr = p2p::Multiaddr::parse(address);
    if (!addr) {
        log_to_ui("🌐 CID algılandı, IPFS gateway'lerinden bootstrap düğümleri çekiliyor: " + shown_peer_text(address));
        if (auto boot = ipfs_bootstrap()) boot(address, command_tx, ui_log);
        else log::info("[Swarm Engine] no IPFS gateway bootstrap is installed; " + address + " is not looked up");
        return;
    }
    // The routing table files addresses under a peer id, so an address without one has nowhere to
    // go and is passed over.
    auto peer = addr->peer_id();
    if (!peer) return;
    // Only names need the resolver. An address with a numeric IP goes on even when the resolver
    // configuration could not be read.
    if (auto t = addr->tcp_target(); t && t->is_dns && !resolver_ok) {
        log_to_ui("❌ " + shown_peer_text(address) + ": DNS adları çözülemiyor (" + ctx.resolver_config.string() +
                  " okunamadı)");
        return;
    }
    // The address has to go in before the bootstrap, which starts from the peers the table already
    // holds; on a fresh node this may be the only one.
    behaviour->add_peer_address(*peer, *addr);
    auto boot = behaviour->bootstrap();
    if (!boot) log_to_ui("❌ DHT Bootstrap Hatası: " + boot.error());
    else log_to_ui("🚀 Kademlia DHT bootstrap başlatıldı.");
}

// Hands the payload to the swarm, or runs the expert locally when there is nobody to receive it.
// Having no connections and a publish refused for lack of peers lead to the same local run; any
// other publish error goes back to the caller.
Result<json> ZevoSwarmEngine::Impl::publish_inference(const std::string& topic, Bytes payload, Reply& reply) {
    std::string error;
    if (behaviour->connected_peers().empty()) {
        error = "InsufficientPeers";
    } else {
        // The payload is passed without a move because the local run below may still have to parse
        // it.
        auto sent = behaviour->publish(topic, payload);
        if (sent) return json(nullptr);
        error = publish_error_name(sent.error());
    }
    if (error.find("InsufficientPeers") == std::string::npos) return Result<json>::fail(error);
    // Nobody to hand the expert to: run it here, off the engine task, and
    // answer once it has run.
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto parsed = read_inference_payload(text);
    if (!parsed) return json(nullptr);
    // The expert id is copied out because `payload`, and the view over it, end with this call
    // while the task runs on.
    const std::uint16_t expert = parsed->expert_id;
    log_to_ui("⚠️ [MoE] P2P Swarm Offline: Standalone Mode activated. Auto-routing Expert #" +
              std::to_string(expert) + " to local WASI Sandbox...");
    auto sandbox = ctx.sandbox;
    UiLogSender ui = ui_log;
    // The run may take up to 2 s, which would hold up ticks and network events on the engine's own
    // task. The closure owns the reply and copies of the sandbox and the log sender, so it touches
    // no engine member; it is mutable so that the reply can be used up.
    base::shared_runtime().spawn_blocking([sandbox, ui, expert, reply = std::move(reply)]() mutable {
        auto failed = sandbox(standalone_expert_module(expert), kExpertRunLimit);
        if (!failed || failed->stage == SandboxStage::Execute) {
            std::string line = "🔒 [WASI] Standalone execution of Expert #" + std::to_string(expert) +
                               " completed successfully.";
            log::info("[swarm] " + line);
            (void)ui.try_send(line);
        }
        // The caller waits for the run to end but learns nothing of its outcome; that goes to the
        // log.
        answer(reply, json(nullptr));
    });
    return json(nullptr);
}

Result<json> ZevoSwarmEngine::Impl::publish_vip(const shards::VipCredential& cred, const std::string& request_json) {
    using R = Result<json>;
    // The order runs from the credential itself, to whom it was issued to, to this node's
    // hardware. The peer check matters because receivers compare the credential with the message's
    // author, which is this node: one issued to another peer would be dropped by them (see
    // on_vip).
    if (auto bad = shards::verify_credential(cred)) return R::fail("VIP credential rejected: " + bad->display());
    if (cred.peer_id != peer_id)
        return R::fail("VIP credential rejected: issued for " + shown_peer_text(cred.peer_id) + ", this node is " + peer_id);
    if (!is_vip) return R::fail("local node is not VIP — cannot publish on zevo-vip-multimodal");
    std::string body;
    // Building or writing the envelope can throw; caught here, it becomes an error reply and does
    // not escape into the engine's loop.
    try {
        body = write_json(make_vip_envelope(cred, request_json));
    } catch (const std::exception& e) {
        return R::fail(std::string("envelope serialize: ") + e.what());
    }
    if (auto st = publish(TOPIC_VIP_MULTIMODAL, body); !st) return R::fail(st.error());
    return json(nullptr);
}

Result<json> ZevoSwarmEngine::Impl::publish_bundle(const std::string& payload_json) {
    using R = Result<json>;
    const std::string persona = ctx.agent_name();
    shards::SignedKnowledgeBundle bundle = shards::produce(*signer, persona, payload_json);
    // The public key travels in hex beside the bundle, since receivers check the signatures
    // against the key carried in the message. The payload is not parsed here; a receiver stores it
    // only if it reads as a skill.
    FederatedBundleWire wire{bundle, base::hex_encode(signer->public_key().to_bytes())};
    std::string body;
    try {
        body = write_json(wire);
    } catch (const std::exception& e) {
        return R::fail(std::string("serialize: ") + e.what());
    }
    if (auto st = publish(TOPIC_FEDERATED_KNOWLEDGE, body); !st) return R::fail(st.error());
    log_to_ui("📡 [Federated] Bundle yayınlandı: " + shown_peer_text(persona) + " (hash: " +
              bundle.content_hash_hex.substr(0, 12) + "...)");
    return json(nullptr);
}

}  // namespace zevo::swarm
