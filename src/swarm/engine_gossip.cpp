/*
 * Handles the gossip messages that arrive on the joined topics. on_gossip counts a message and
 * passes it to the handler of its topic, which parses it, checks it against its signed author or
 * the budgets, and then logs, records, stores or runs something. Shared state keeps floods in
 * bounds: the author records and relay budgets for skills and new nodes, the drop counters, and
 * the time and busy flag of inbound expert runs. The handlers run on the engine's task; just the
 * sandbox run leaves it.
 */
#include "swarm/engine_impl.hpp"

#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "memory/skills.hpp"
#include "shards/knowledge_bundle.hpp"
#include "shards/vip_credential.hpp"

namespace zevo::swarm {

namespace {

// The list comes from a peer, so the line is kept short: 40 ids print the first 32 and then ", …
// (40 ids)", while exactly 32 print without a suffix.
std::string bracketed(const std::vector<std::uint32_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size() && i < kMaxUiShardIds; ++i) {
        if (i) out += ", ";
        out += std::to_string(ids[i]);
    }
    if (ids.size() > kMaxUiShardIds) out += ", … (" + std::to_string(ids.size()) + " ids)";
    return out + "]";
}

}  // namespace

// Messages are counted before the topic is looked at, so that messages no handler wants still make
// a tick count as busy. `data` is a view into the event, so a handler that starts a task must copy
// out what it needs.
void ZevoSwarmEngine::Impl::on_gossip(const p2p::GossipEvent& e) {
    if (e.kind != p2p::GossipEvent::Kind::Message) return;
    ++gossip_since_tick;
    const p2p::GossipMessage& m = e.message;
    std::string_view data(reinterpret_cast<const char*>(m.data.data()), m.data.size());
    if (m.topic == TOPIC_FEDERATED_KNOWLEDGE) on_bundle(m, data);
    else if (m.topic == TOPIC_AGENT_PROMPTS) on_agent_prompt(data);
    else if (m.topic == TOPIC_VIP_MULTIMODAL) on_vip(m, data);
    else if (m.topic == TOPIC_HEARTBEATS) on_heartbeat(m, data);
    else if (m.topic == TOPIC_INFERENCE) on_inference(m, data);
}

void ZevoSwarmEngine::Impl::on_bundle(const p2p::GossipMessage& m, std::string_view data) {
    // The cheap checks first: the author's hour and the source's and node's
    // budgets are known from the message alone, so a flood is dropped before
    // its bundle is parsed or any signature of it checked.
    const std::string author = m.source.to_string();
    // The budget is drawn on before parsing, so a message that turns out malformed has used up its
    // share too.
    if (!admit_skill_from(m.source_scope, author)) return;
    auto wire = read_federated_bundle(data);
    if (!wire) {
        log_to_ui("⚠️ [Federated] Wire deserialize hatası: " + shown_peer_text(wire.error()));
        return;
    }
    auto key_bytes = base::hex_decode_checked(wire->signer_pk_hex);
    if (!key_bytes) {
        log_to_ui("⚠️ [Federated] Pubkey hex decode hatası: " + shown_peer_text(key_bytes.error()));
        return;
    }
    auto key = crypto::SignerPublicKey::from_bytes(*key_bytes);
    if (!key) {
        log_to_ui("⚠️ [Federated] Signer pubkey parse hatası.");
        return;
    }
    const shards::SignedKnowledgeBundle& bundle = wire->bundle;
    // This shows that the bundle matches the key sent along with it, not that the key belongs to
    // anyone known. Whether the key is welcome is asked separately below.
    if (auto bad = ctx.verify_bundle(bundle, *key)) {
        log_to_ui("⛔ [Federated] Bundle doğrulama başarısız, mesaj düşürüldü: " + shown_peer_text(bad->display()));
        return;
    }
    log_to_ui("📚 [Federated] Doğrulandı: " + shown_peer_text(bundle.source_label) + " (hash: " +
              shown_peer_text(bundle.content_hash_hex.substr(0, 12)) + "...)");
    // The payload is parsed only once the signatures hold. A verified bundle that carries no skill
    // is fine and ends here without a warning.
    auto skill = memory::shared_skill_from_json(bundle.payload_json);
    if (!skill) return;
    if (auto untrusted = ctx.admit_bundle_key(*key)) {
        log_to_ui("⛔ [Federated] Güvenilmeyen imzacı, skill saklanmadı: " + shown_peer_text(untrusted->display()));
        return;
    }
    // Recorded after all the checks, so a rejected bundle does not count towards the author's
    // standing, but before storing, so a failed store does. The author is the gossip source, which
    // need not be the bundle's signer.
    const bool established = skill_authors.record(author);
    // Replaces whatever origin the payload claims with the message's author, so a sender cannot
    // choose the label its skill is stored under.
    skill->source_agent = "swarm:" + author;
    if (auto st = ctx.store_remote_skill(*skill, established); st)
        log_to_ui("💾 [Federated] Skill ingest edildi: " + shown_peer_text(skill->name));
    else
        log_to_ui("⚠️ [Federated] Skill ingest hatası: " + shown_peer_text(st.error()));
}

// `source` is the scope the budgets are kept by, `author` a single peer id. The author's own
// allowance comes first, so one that has used it up takes nothing from the others in its scope. An
// author not yet known must also fit the budget for new authors, which limits what a stream of
// fresh identities can bring in. Refusals are tallied by cause: author, source or whole node.
bool ZevoSwarmEngine::Impl::admit_skill_from(const std::string& source, const std::string& author) {
    if (skill_authors.spent(author)) {
        ++drops.author_hour;
        return false;
    }
    const auto admission = skill_authors.known(author)
                               ? relay_quotas.take(source, {RelayBudget::Skills})
                               : relay_quotas.take(source, {RelayBudget::NewAuthors, RelayBudget::Skills});
    if (admission.admitted) return true;
    ++(admission.node_wide ? drops.skills_node : drops.skills_source);
    return false;
}

void ZevoSwarmEngine::Impl::on_agent_prompt(std::string_view data) {
    auto p = read_agent_prompt(data);
    if (!p) {
        log_to_ui("⚠️ [AgentPrompt] Wire deserialize hatası: " + shown_peer_text(p.error()));
        return;
    }
    // Prompts are merely shown; nothing is decrypted here. Two hex digits make a byte, so 64
    // digits are logged as 32.
    log_to_ui("💌 [AgentPrompt] " + shown_peer_text(p->from) + " → " + shown_peer_text(p->to) + " (conv: " +
              shown_peer_text(p->conversation_id) + ", " + std::to_string(p->ciphertext_hex.size() / 2) + " byte)");
}

void ZevoSwarmEngine::Impl::on_vip(const p2p::GossipMessage& m, std::string_view data) {
    auto env = read_vip_envelope(data);
    if (!env) {
        log_to_ui("⚠️ [VIP-Multimodal] Mesaj zarfı çözülemedi: " + shown_peer_text(env.error()));
        return;
    }
    // The credential is held against the signed author and not the peer that forwarded the
    // message, so relaying a valid request is fine while reusing someone else's credential is not.
    if (auto bad = shards::verify_credential_for_peer(env->credential, m.source.to_string())) {
        log_to_ui("⛔ [VIP-Multimodal] Geçersiz credential, mesaj düşürüldü: " + shown_peer_text(bad->display()));
        return;
    }
    log_to_ui("🎨 [VIP-Multimodal] Doğrulanmış istek (peer: " + shown_peer_text(env->credential.peer_id) +
              ", gpu: " + shown_peer_text(env->credential.gpu_model) + ")");
}

void ZevoSwarmEngine::Impl::on_heartbeat(const p2p::GossipMessage& m, std::string_view data) {
    auto beat = read_heartbeat(data);
    if (!beat) return;
    // Only the signed author speaks for itself; a forwarder does not count as one.
    const std::string author = m.source.to_string();
    // Just a node the hub has not seen draws on the budget for new nodes, so a flood of new names
    // cannot shut out the beats of known ones. A beat that names another peer takes no budget and
    // is left to record_heartbeat, which gets both the author and the beat.
    if (beat->peer_id == author && !hub.knows(author)) {
        const auto admission = relay_quotas.take(m.source_scope, {RelayBudget::NewNodes});
        if (!admission.admitted) {
            ++(admission.node_wide ? drops.nodes_node : drops.nodes_source);
            return;
        }
    }
    if (auto st = hub.record_heartbeat(author, *beat); !st) {
        log::warn("[Swarm Engine] " + st.error());
        return;
    }
    log_to_ui("💓 [Swarm Heartbeat] Düğüm: " + shown_peer_text(beat->peer_id) + " | GPU: " + shown_peer_text(beat->gpu_model) +
              " | VRAM: " + std::to_string(beat->gpu_vram_gb) + "GB | Shards: " + bracketed(beat->shard_ids));
}

void ZevoSwarmEngine::Impl::on_inference(const p2p::GossipMessage& m, std::string_view data) {
    log_to_ui("🧠 Alınan Blind-Inference Mesajı ID: " + base::hex_encode(m.id) +
              " | Gönderen: " + m.propagation_source.to_string());
    auto payload = read_inference_payload(data);
    if (!payload) return;
    const auto now = Clock::now();
    // Two gates are needed: runs start at least 1 s apart, and one must end before the next
    // begins. A run started at 0 s may use its full 2 s, so a message at 1.5 s passes the first
    // test and is stopped by the flag.
    if (now - last_inbound_run < std::chrono::seconds(1) || inbound_run_busy->load()) {
        ++inbound_runs_dropped;
        return;
    }
    // Dropped messages leave this time alone; otherwise a steady flood would keep pushing the next
    // run away.
    last_inbound_run = now;
    const std::uint16_t expert = payload->expert_id;
    log_to_ui("⚡ [MoE Expert Engine] Active Expert: #" + std::to_string(expert) +
              " | Vector Size: " + std::to_string(payload->prompt_vector.size()) +
              " | Token Index: " + std::to_string(payload->token_index));
    log_to_ui("🔒 WASI İzole Sandbox ortamı başlatılıyor...");
    // Set before the task is queued. Set inside the task, it would leave a gap in which a second
    // message could start another run.
    inbound_run_busy->store(true);
    auto busy = inbound_run_busy;
    auto sandbox = ctx.sandbox;
    UiLogSender ui = ui_log;
    base::shared_runtime().spawn_blocking([busy, sandbox, ui, expert]() mutable {
        auto say = [&ui](const std::string& line) {
            log::info("[swarm] " + line);
            (void)ui.try_send(line);
        };
        auto failed = sandbox(inbound_expert_module(expert), kExpertRunLimit);
        if (failed && failed->stage == SandboxStage::Linker) say("❌ WASI Linker error: " + failed->reason);
        else if (failed && failed->stage == SandboxStage::Compile) say("❌ WASM derleme hatası: " + failed->reason);
        else if (!failed || failed->stage == SandboxStage::Execute)
            say("✅ WASM Expert #" + std::to_string(expert) + " izole sandbox içinde çalıştırıldı.");
        // Cleared last, after the outcome is logged, whichever branch was taken; until then
        // further inbound runs are dropped.
        busy->store(false);
    });
}

}  // namespace zevo::swarm
