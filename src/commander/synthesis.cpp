/*
 * Turns one user turn into one answer text. run_local_synthesis counts the swarm's peers, derives
 * a tier from that count and the local weight files, offers the question's vector to the swarm,
 * builds the prompt and asks the local server; when ollama_answer returns nothing, the fallback
 * turn gets the same input and the count already taken. answer_synthesis_request skips tier,
 * vector and prompt and goes to the fallback turn once live data is added. The embedder is the one
 * piece of state kept here between calls; everything else travels in arguments.
 */
#include "commander/synthesis.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/time_fmt.hpp"
#include "commander/context.hpp"
#include "commander/strategy.hpp"
#include "core/agent_identity.hpp"
#include "memory/conversations.hpp"
#include "memory/notes.hpp"
#include "models/embedding/embedding_model.hpp"
#include "models/text.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/weights.hpp"
#include "swarm/wire.hpp"

namespace zevo::commander {

namespace {

using nlohmann::json;

// Guards g_embedder. It is held just long enough to swap or copy the function, not while an
// embedding runs.
std::mutex g_embedder_mutex;
QueryEmbedder g_embedder;

// Embeds a single text as a batch of one, so the front vector is the result. No model, a failed
// embed and an empty batch each come back as a failure, which query_vector turns into zeros.
Result<std::vector<float>> model_embedding(const std::string& text) {
    auto model = models::embedding::embedding_model();
    if (!model) return Result<std::vector<float>>::fail(model.error());
    auto vectors = model.value()->embed({text});
    if (!vectors) return Result<std::vector<float>>::fail(vectors.error());
    if (vectors->empty()) return Result<std::vector<float>>::fail("no vector");
    return std::move(vectors->front());
}

// Marks a context as a failed live lookup. synthesis_system_prompt looks for it with a byte-exact
// find, so wording and letter case both count.
constexpr std::string_view kLiveFailure = "canlı siber ağ kanalları üzerinden veri çekilemedi";

// Picks the tone instruction for the level from detect_user_expertise. A level other than the two
// compared here, an empty one included, gets the plain-language sentence.
std::string_view level_sentence(std::string_view level) {
    if (level == "EXPERT")
        return "Kullanıcı teknik uzman seviyesinde. Jargon kullan, basit açıklamalar yapma, doğrudan teknik detaya gir.";
    if (level == "INTERMEDIATE") return "Kullanıcı orta seviyede. Teknik kavramları kısa açıklamalarla destekle.";
    return "Kullanıcı genel kullanıcı seviyesinde. Sade, anlaşılır dil kullan, teknik terimlerden kaçın.";
}

// Asks the model to open its reply with a fenced JSON block when a tool is needed, with a short
// reply below it. Nothing in this pipeline parses that block; it stays part of the answer text.
constexpr std::string_view kAgentTools =
    "--- OTONOM SİBER OPERASYON ARAÇLARI (AGENT TOOLS) ---\n"
    "Sen sıradan bir sohbet botu değilsin; komuta merkezindeki fiziksel eylemleri ve canlı bilgi akışını yöneten bir "
    "otonom yapay zeka ajanısın. Eğer kullanıcının isteği veya sorusu güncel bir bilgi, haberler, canlı zaman/saat, "
    "vizyondaki diziler/filmler, hava durumu, veya senin yerel bilgi tabanında (offline weights) doğrudan "
    "bulunmayan herhangi bir konuyu içeriyorsa, yanıtının en üstüne (cevaptan önce) mutlaka `search_web` aracını "
    "çağıran JSON bloğunu üretmelisin. JSON bloğunu mutlaka markdown kod bloğu (```json ) içine al.\n\n"
    "Mevcut Siber Araçlar:\n"
    "1. Müzik/Şarkı Çalma Aracı (play_music):\n"
    "Kullanıcı bir şarkı, sanatçı veya müzik duymak, çalmak, dinlemek istediğinde. Örnek:\n```json\n{\n \"tool\": "
    "\"play_music\",\n \"query\": \"Sanatçı ve Şarkı Adı\"\n}\n```\n\n"
    "2. Google/Web Arama Aracı (search_google):\n"
    "Kullanıcı doğrudan internette, web'de veya google'da bir şey aratmak, bulmak istediğinde. Örnek:\n```json\n{\n "
    "\"tool\": \"search_google\",\n \"query\": \"Arama Sorgusu\"\n}\n```\n\n"
    "3. Canlı Hava Durumu Sorgulama Aracı (get_weather):\n"
    "Kullanıcı bir şehrin veya lokasyonun hava durumunu öğrenmek istediğinde. Örnek:\n```json\n{\n \"tool\": "
    "\"get_weather\",\n \"city\": \"Şehir Adı\"\n}\n```\n\n"
    "4. Canlı Siber Web Arama Aracı (search_web):\n"
    "Kullanıcının sorduğu soru güncel bir bilgiyi, haberleri, vizyondaki dizileri/filmleri, tarihi olayları veya "
    "senin yerel bilgi tabanında bulunmayan herhangi bir konuyu içeriyorsa ve internetten canlı veri araması "
    "yapılması gerekiyorsa. Örnek:\n```json\n{\n \"tool\": \"search_web\",\n \"query\": \"Canlı Aranacak Konu\"\n}\n"
    "```\n\n"
    "Eğer bir araç çağrısı eklersen, altına hemen asil ve kısa bir onay cevabı ekle. Eğer herhangi bir siber araca "
    "gerek yoksa, normal metin cevabını üret.\n\n";

// Stands after the question, so the rules on length and language are the last thing the system
// text says.
constexpr std::string_view kClosing =
    "Yapay zeka asistanı Kavu olarak kullanıcına doğrudan, kısa, öz, net ve akıcı bir yanıt üret. Gereksiz detayla "
    "doldurma. Kullanıcının adını kullanma; saygılı hitap et ve hitabı YANITININ DİLİNE uydur (dil karıştırma — "
    "Almanca cevapta Türkçe 'Efendim' deme). SORU HANGİ DİLDEYSE TÜM YANITI O DİLDE VER. Meta etiket/iç düşünce "
    "yazma, doğrudan net cevabı ver.";

// The answer of the local server, or nothing when the turn must fall back.
std::optional<std::string> ollama_answer(const SynthesisPrompt& prompt, const std::string& query,
                                         const CancelToken& cancel) {
    // This return and the next one are silent: no name list from the server, or no model picked
    // from it, just means the fallback turn answers.
    auto names = server_model_names(cancel);
    if (!names) return std::nullopt;
    auto model = models::pick_llm_model(*names);
    if (!model || model->empty()) return std::nullopt;

    log::info("[OLLAMA] Model: " + *model + " — sorgu gonderiliyor");
    const models::ChatCall call = answer_chat_call(*model, synthesis_messages(prompt, query), 4000, cancel);
    // Preset to Exchange, so a failure for which ollama_chat sets no kind is still logged below.
    // Other kinds fall back without a log line.
    models::ChatFailure failure = models::ChatFailure::Exchange;
    auto answer = models::ollama_chat(call, &failure);
    if (!answer) {
        if (failure == models::ChatFailure::Exchange)
            log::warn("[OLLAMA] Sorgu basarisiz: " + answer.error() + ". Kural motoruna geciliyor.");
        return std::nullopt;
    }
    return std::move(answer).value();
}

// Lower tiers return before the embedding is computed, so they pay nothing for it. L3 sends expert
// 99 with token index 1, L2 sends expert 42 with token index 0.
void publish_query_vector(const swarm::SwarmSender& tx, CognitiveTier tier, const std::string& query) {
    if (tier != CognitiveTier::L2 && tier != CognitiveTier::L3) return;
    const bool top = tier == CognitiveTier::L3;
    auto body = inference_payload_json(query_vector(query), top ? 99 : 42, top ? 1 : 0);
    // A vector that cannot be serialized ends the publication here; the answer itself goes on
    // unaffected.
    if (!body) return;
    // The body travels as the bytes of finished JSON text in a binary value, not as a nested
    // object.
    json args = {{"topic", swarm::TOPIC_INFERENCE},
                 {"payload", json::binary(std::vector<std::uint8_t>(body->begin(), body->end()))}};
    // Never waits: a full or closed channel drops the publication.
    auto sender = tx;
    (void)sender.try_send(
        swarm::SwarmCommand{"PublishInference", std::move(args), std::make_shared<std::promise<Result<json>>>()});
}

}  // namespace

std::uint32_t swarm_peer_count(const swarm::SwarmSender& tx) {
    // One deadline covers both waits: time spent getting into the channel is taken from the time
    // left for the reply.
    const auto deadline = std::chrono::steady_clock::now() + synthesis_limits().peer_count;
    // The promise leaves with the command, so a reply that comes after the timeout still has a
    // live promise to write to, and its value is simply dropped.
    auto slot = std::make_shared<std::promise<Result<json>>>();
    auto reply = slot->get_future();
    auto sender = tx;
    if (sender.send_until(swarm::SwarmCommand{"ListPeers", json::object(), std::move(slot)}, deadline) !=
        base::SendStatus::Sent)
        return 0;
    if (reply.wait_until(deadline) != std::future_status::ready) return 0;
    // A promise destroyed without a value also makes the future ready, and get then throws;
    // catching it keeps the exception from reaching the caller.
    try {
        auto peers = reply.get();
        // An error reply and a reply that is not an array both count as no peers.
        if (!peers || !peers->is_array()) return 0;
        return static_cast<std::uint32_t>(peers->size());
    } catch (const std::future_error&) {  // the engine dropped the slot
        return 0;
    }
}

CognitiveTier synthesis_tier(std::uint64_t peers, const std::vector<std::string>& weight_names) {
    const auto* manifest = shards::manifest_for(EXPERT_MODEL_ID);
    const std::uint64_t total = manifest ? manifest->total_shards : 0;
    // The test total > 0 matters: without a manifest the total is 0, and an empty weight list
    // would otherwise pass as a full set, since 0 >= 0.
    if (total > 0 && count_v4_expert_shards(weight_names) >= total) return CognitiveTier::L3;
    // Decided before the peer count is looked at, so a node holding this file is at L2 with 0
    // peers and stays at L2 with 10, where the count alone would give L3.
    for (const auto& n : weight_names)
        if (n == QWEN_WEIGHT_FILE) return CognitiveTier::L2;
    if (peers == 0) return CognitiveTier::L0;
    if (peers <= 2) return CognitiveTier::L1;
    if (peers <= 5) return CognitiveTier::L2;
    return CognitiveTier::L3;
}

std::string_view tier_label(CognitiveTier tier) {
    switch (tier) {
        case CognitiveTier::L0: return "";
        case CognitiveTier::L1: return " \n\n*[8B Bilişsel Dağıtık Çekirdek]*";
        case CognitiveTier::L2: return " \n\n*[35B Qwen3.6-MoE Swarm]*";
        case CognitiveTier::L3: return " \n\n*[671B DeepSeek-V4 Kolektif Zeka]*";
    }
    // Reached only by a value outside the four enumerators, which is then labelled like L0.
    return "";
}

// Takes effect from the next query_vector call; a call that has already copied the old function
// finishes with it.
void set_query_embedder(QueryEmbedder embedder) {
    std::lock_guard lock(g_embedder_mutex);
    g_embedder = std::move(embedder);
}

std::vector<float> query_vector(const std::string& query) {
    QueryEmbedder embed;
    {
        // Copied under the lock and called outside it: an embedder may be slow, or may call
        // set_query_embedder itself, which would deadlock on this non-recursive mutex.
        std::lock_guard lock(g_embedder_mutex);
        embed = g_embedder;
    }
    auto v = embed ? embed(query) : model_embedding(query);
    std::vector<float> out = v ? std::move(v).value() : std::vector<float>{};
    // Cuts or pads in one step: 384 values keep the first 128, 100 values gain 28 zeros, and a
    // failed embedding becomes 128 zeros.
    out.resize(kQueryVectorSize, 0.0f);
    return out;
}

std::optional<std::string> inference_payload_json(const std::vector<float>& vector, std::uint16_t expert_id,
                                                  std::uint64_t token_index) {
    // JSON has no form for NaN or infinity, so a single such value rejects the whole vector before
    // anything is written.
    for (float v : vector)
        if (!std::isfinite(v)) return std::nullopt;
    return swarm::write_json(swarm::InferencePayload{vector, expert_id, token_index});
}

SynthesisPrompt synthesis_system_prompt(const TurnInput& in) {
    const QueryStrategy strategy = classify_query_strategy(in.query);
    // Judged from the dialogue so far, while the strategy above is judged from the current
    // question.
    const std::string_view level = detect_user_expertise(in.history);
    std::vector<std::string> corrections;
    // Takes at most three corrections, in the order the store lists them. A store that cannot be
    // read just leaves the section out.
    if (auto stored = memory::memory_list_local(std::string("correction")))
        for (std::size_t i = 0; i < stored->size() && i < 3; ++i) corrections.push_back((*stored)[i].value);
    // The summary is used in the system text alone. The recent lines are quoted there and also
    // returned, so that synthesis_messages can replay them as chat turns.
    CompressedHistory history = compress_history_if_needed(in.history);

    std::string p =
        "### CRITICAL LANGUAGE RULE (HIGHEST PRIORITY)\n"
        "Detect the language of the user's message and write your ENTIRE reply in EXACTLY that language. If the user "
        "writes in German, answer 100% in German; if English, in English; if Turkish, in Turkish. NEVER default to "
        "Turkish when the user used another language. Do not mix languages.\n\n"
        "Sen dorvan ZEVO-OS siber komuta merkezinin yerel yapay zeka ajanı KAVU'sın.\n"
        "Kullanıcıya SAYGILI ve doğal hitap et; hitabı YANITININ DİLİNE uydur (Türkçe→'Efendim', Almanca→'Mein "
        "Herr', İngilizce→'Sir' gibi doğal bir saygı ifadesi). ASLA dil karıştırma — örn. Almanca cevap verirken "
        "Türkçe 'Efendim' deme. Hangi dilde sorulduysa TÜM yanıtı o dilde ver. Kullanıcının adını kullanma. Net, "
        "asil, sadık konuş.\n"
        "IMPORTANT: Always reply in the SAME language as the user's message. Detect the language of the user's "
        "current message and respond in that exact language (Turkish→Turkish, English→English, German→German, "
        "Arabic→Arabic, etc.). Do not switch languages on your own. \n\n";
    p += "--- STRATEJİ: " + std::string(strategy.label) + " ---\n" + std::string(strategy.instruction) + "\n\n";
    p += "--- KULLANICI SEVİYESİ: " + std::string(level) + " ---\n" + std::string(level_sentence(level)) + "\n\n";
    p += "--- GÜVENİLİRLİK TALİMATI ---\nCevabının sonuna [GÜVEN: YÜKSEK], [GÜVEN: ORTA] veya [GÜVEN: DÜŞÜK] etiketi "
         "ekle. YÜKSEK: canlı veri veya kesin bilgi. ORTA: mantıksal çıkarım. DÜŞÜK: tahmin veya emin olmadığın "
         "bilgi.\n\n";
    if (!corrections.empty()) {
        p += "--- ÖNCEDEN DÜZELTİLEN HATALAR (ÖĞRENME HAFIZASI) ---\nBu düzeltmeleri dikkate al, aynı hataları "
             "yapma:\n";
        for (const auto& c : corrections) p += "• " + c + "\n";
        p += "\n";
    }
    // Read from the clock on each call, so equal input does not give an equal prompt.
    p += "Mevcut Sistem Zamanı (Yerel Saat): " + base::sql_datetime_local(base::now()) + "\n\n";
    p += kAgentTools;
    if (!history.summary.empty()) p += "--- BAĞLAM ÖZETİ (ESKİ KONUŞMALAR SIKIŞTIRIDI) ---\n" + history.summary + "\n\n";
    if (!history.recent.empty()) {
        p += "--- SON DİYALOG GEÇMİŞİ ---\n";
        for (const auto& line : history.recent) p += line + "\n";
        p += "\n";
    }
    // Tested on a trimmed copy but quoted as it is: a file of blanks is skipped, while the
    // indentation of a real one survives.
    if (!models::trim_unicode(in.workspace).empty())
        p += "--- AKTİF EDİTÖR DOSYASI (" + in.active_file + ") ---\n" + in.workspace + "\n\n";
    // A context holding the failure text is left out as a whole, so the model is not handed an
    // outage message under the heading for live information.
    if (!models::trim_unicode(in.context).empty() && in.context.find(kLiveFailure) == std::string::npos)
        p += "--- CANLI ARAŞTIRMA VE WEB BİLGİSİ ---\n" + in.context + "\n\n";
    p += "--- KULLANICININ SORUSU ---\n" + in.query + "\n\n";
    p += kClosing;
    // recent can be moved out only now, after the loop above has quoted it.
    return {std::move(p), std::move(history.recent)};
}

std::vector<models::ChatMessage> synthesis_messages(const SynthesisPrompt& prompt, const std::string& query) {
    std::vector<models::ChatMessage> out{{"system", prompt.system}};
    // Lines with neither prefix are kept as user messages with their full text, so no line of the
    // dialogue is lost.
    for (const auto& raw : prompt.recent) {
        const std::string line = models::trim_unicode(raw);
        // rfind with position 0 is a prefix test. "user: merhaba" loses its first five characters,
        // and trimming removes the space, which leaves "merhaba".
        if (line.rfind("user:", 0) == 0)
            out.push_back({"user", models::trim_unicode(std::string_view(line).substr(5))});
        else if (line.rfind("assistant:", 0) == 0)
            out.push_back({"assistant", models::trim_unicode(std::string_view(line).substr(10))});
        else
            out.push_back({"user", line});
    }
    // Must come last, as the turn the model is to answer. The same question also stands in the
    // system text.
    out.push_back({"user", query});
    return out;
}

Result<std::string> run_local_synthesis(const TurnInput& in, const swarm::SwarmSender& tx, const CancelToken& cancel) {
    // Counted once, since the same number sets the tier and is handed to the fallback turn.
    const std::uint32_t peers = swarm_peer_count(tx);
    const CognitiveTier tier = synthesis_tier(peers, shards::get_local_weights_internal());
    // The channel send does not block, but the embedding runs on this thread, so at L2 and L3 its
    // time is added to the wait for the answer.
    publish_query_vector(tx, tier, in.query);

    // Quotes the history held in the input, so the session compaction that follows does not change
    // what this turn sees. That compaction's result is ignored, and the answer goes on either way.
    const SynthesisPrompt prompt = synthesis_system_prompt(in);
    (void)memory::compact_session_if_needed("default");
    std::optional<std::string> answer = ollama_answer(prompt, in.query, cancel);
    if (!answer) {
        auto turn = run_local_synthesis_fallback(in, peers, cancel);
        if (!turn) return turn;
        answer = std::move(turn).value();
    }
    // The label is joined first, so it passes through inject_agent_name too. It follows the tier,
    // not the model that answered, so a fallback answer carries it as well.
    return core::inject_agent_name(*answer + std::string(tier_label(tier)));
}

// The input is taken by value because live data is appended to its context; the caller's object
// keeps its own text.
Result<std::string> answer_synthesis_request(TurnInput in, const swarm::SwarmSender& tx, const CancelToken& cancel) {
    const std::string live = live_context_for(in.query);
    if (!live.empty())
        in.context = in.context + "\n\n[LIVE DATA — use for any current facts: rates, news, weather…]\n" + live;
    // No tier label or agent name is added on this path; the fallback turn's result is returned as
    // it is.
    return run_local_synthesis_fallback(in, swarm_peer_count(tx), cancel);
}

}  // namespace zevo::commander
