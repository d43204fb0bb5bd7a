/*
 * Answers a question by putting several role prompts to one local Ollama model and merging the
 * replies. A synthesis run picks the model, asks the roles at the same time, then gives their
 * answers to a combiner call and formats everything as one text. A role that fails yields an empty
 * text, so the run goes on without it. Without a model a synthesis run fails, while verification
 * hands the given answer back. The local synthesis command only gathers its arguments here and
 * leaves the work to the commander.
 */
#include "commands/synthesis_cmd.hpp"

#include <future>

#include "base/http_client.hpp"
#include "commander/limits.hpp"
#include "commander/synthesis.hpp"
#include "core/agent_identity.hpp"
#include "models/ollama.hpp"
#include "web/text.hpp"

namespace zevo::commands {

namespace {

// Counted in bytes, not characters: Turkish letters such as ş take two bytes in UTF-8, so fewer
// than 500 characters may fit.
constexpr std::size_t kContextBytes = 500;

// system is a bare pointer and is meant for string literals; user owns its text because it is
// often built at run time.
struct Role {
    const char* system;
    std::string user;
};

// Gives nothing both when the server's model list can't be read and when it is empty.
std::optional<std::string> choose_model(const commander::CancelToken& cancel) {
    auto names = commander::server_model_names(cancel);
    if (!names) return std::nullopt;
    return pick_synthesis_model(*names);
}

// One role's answer text; "" when the exchange fails in any way, a reply
// whose message has no text "content" included.
std::string role_call(const std::string& model, const Role& role, bool expert_options,
                      const commander::CancelToken& cancel) {
    const auto limits = commander::synthesis_limits();
    models::ChatCall call;
    call.model = model;
    call.messages = {{"system", role.system}, {"user", role.user}};
    // Experts and combiners get the freer setting; the checking call stays near 0.1 so that its
    // verdict varies little, and leaves top_p unset.
    call.options.temperature = expert_options ? 0.7 : 0.1;
    if (expert_options) call.options.top_p = 0.9;
    // In Ollama the prompt and the answer share the context window: with 3000 tokens of answer,
    // about 5192 of the 8192 remain for the prompt.
    call.options.num_ctx = 8192;
    call.options.num_predict = 3000;
    call.connect_timeout = limits.connect;
    call.timeout = limits.chat;
    call.content_required = true;
    call.cancel = cancel;
    auto text = models::ollama_chat(call);
    return text ? text.value() : std::string();
}

// The roles of one run at once, each on a thread of its own (the caller may
// itself hold a pool thread, so waiting on pool tasks could starve).
std::vector<std::string> call_together(const std::string& model, const std::vector<Role>& roles,
                                       const commander::CancelToken& cancel) {
    std::vector<std::future<std::string>> running;
    // The async policy forces a thread per role; the default policy could defer the calls and run
    // them one by one in get(). The role is copied, while model and cancel are captured by
    // reference, which holds because all futures are awaited before this function returns.
    for (const auto& role : roles)
        running.push_back(
            std::async(std::launch::async, [&model, &cancel, role] { return role_call(model, role, true, cancel); }));
    std::vector<std::string> out;
    // Answers are collected in the order of the roles, not in the order they finish; callers rely
    // on this when they read out[0], out[1] and so on.
    for (auto& r : running) out.push_back(r.get());
    return out;
}

// Fills each {} with the next value in a single pass. Inserted values are not scanned again, so a
// {} typed in a question stays as it is. Markers beyond the last value remain as text: "a {} b {}"
// with the one value x gives "a x b {}".
std::string format(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto it = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != values.end()) {
            out += *it++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> pick_synthesis_model(const std::vector<std::string>& names) {
    // The words are the outer loop, so their order outranks the order of the list: from qwen3:8b,
    // gemma2:9b and gemma3:4b the last is picked. "gemma3" has to stand before "gemma", which
    // would match it as well.
    for (const char* word : {"gemma3", "gemma", "qwen3"})
        for (const auto& n : names)
            if (n.find(word) != std::string::npos) return n;
    // When no preferred word matches, the first listed model is used.
    if (names.empty()) return std::nullopt;
    return names.front();
}

std::string verify_synthesis(std::string_view query, std::string_view answer, const commander::CancelToken& cancel) {
    auto model = choose_model(cancel);
    if (!model) return std::string(answer);
    const Role role{"Sen bir kalite kontrol ajanısın. Cevapları doğrula ve gerekirse düzelt. Türkçe yanıt ver.",
                    format("Soru: {}\n\nCevap: {}\n\nBu cevap soruya tam ve doğru yanıt veriyor mu? Eğer eksik veya "
                           "yanlış bir şey varsa düzeltilmiş versiyonu ver. Eğer doğruysa 'ONAYLANDI: ' ile başlayıp "
                           "cevabı tekrarla.",
                           {query, answer})};
    const std::string reply = role_call(*model, role, false, cancel);
    // Covers a failed call too, since role_call returns an empty text for it; the user then gets
    // the answer unmarked.
    if (reply.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::string(answer);
    // The prefix must match the word the prompt asks for and stand at the very start. The given
    // answer is returned, not the model's repetition, so an approved text can't change on the way.
    if (reply.rfind("ONAYLANDI:", 0) == 0) return std::string(answer) + " ✅";
    return reply + "\n\n*[🔄 Öz-doğrulama geçti: cevap iyileştirildi]*";
}

Result<std::string> run_deep_synthesis(std::string_view query, std::string_view context, std::string_view mode,
                                       const commander::CancelToken& cancel) {
    auto model = choose_model(cancel);
    if (!model) return Result<std::string>::fail(kNoOllamaModel);
    const std::string q(query);
    const std::string_view ctx = web::cut_utf8(context, kContextBytes);
    // Only this exact word selects the causality expert; other modes get the decision adviser. The
    // mode text itself still goes into that role's prompt and the heading.
    const bool causal = mode == "causal";
    // The positions are fixed: planner, researcher, critic, then the mode's expert. The combiner
    // prompt and the final text read the answers by index, so a reordered list would put them
    // under the wrong labels. Only the researcher sees the context.
    const std::vector<Role> roles = {
        {"Sen bir görev planlayıcısısın. Verilen görevi 3-4 somut adıma böl. Derinlemesine analiz et.", q},
        {"Sen bir araştırmacısın. Soruyla ilgili bildiğin önemli gerçekleri, bağlamı ve kaynakları detaylıca ver.",
         format("Konu: {}\nEk Bağlam: {}", {q, ctx})},
        {"Sen bir eleştirmensin (şeytan avukatı). Soruya alternatif bakış açıları, riskler ve karşı argümanlar sun.", q},
        {causal ? "Sen bir nedensellik uzmanısın. Neden-sonuç zincirlerini adım adım analiz et."
                : "Sen bir karar destek uzmanısın. Pratik öneriler ve somut uygulama adımları ver.",
         format("Mod: {}\nSoru: {}", {mode, q})},
    };
    const auto out = call_together(*model, roles, cancel);
    const Role combiner{
        "Sen KAVU'sun, bir yapay zeka komuta ajanı. Sana verilen 4 ajanın analizini birleştirerek kullanıcının "
        "sorusuna kapsamlı, öz, net cevap ver. KULLANICININ SORDUĞU DİLDE yanıtla; saygılı hitap et ve hitabı yanıt "
        "diline uydur (dil karıştırma).",
        format("Soru: {}\n\n[PLANLAYICI]:\n{}\n\n[ARAŞTIRMACI]:\n{}\n\n[ELEŞTİRMEN]:\n{}\n\n[UYGULAYICI]:\n{}\n\nBu 4 "
               "ajanın çıktısını derin sentez ile birleştir.",
               {q, out[0], out[1], out[2], out[3]})};
    // Runs after the four answers are in, as its prompt contains them. If it fails, its part is
    // empty but the run still succeeds and shows the single answers.
    const std::string synthesis = role_call(*model, combiner, true, cancel);
    return core::inject_agent_name(format(
        "🧠 **[DERİN SENTEZ]** *4 Uzman Ajan — Mod: {}*\n\n{}\n\n---\n📋 **Plan:** {}\n🔍 **Araştırma:** {}\n⚔️ "
        "**Eleştiri:** {}\n⚡ **Uygulama:** {}",
        {mode, synthesis, out[0], out[1], out[2], out[3]}));
}

Result<std::string> run_parallel_synthesis(std::string_view query, std::string_view context,
                                           const commander::CancelToken& cancel) {
    auto model = choose_model(cancel);
    if (!model) return Result<std::string>::fail(kNoOllamaModel);
    const std::string q(query);
    const std::string_view ctx = web::cut_utf8(context, kContextBytes);
    // The shorter run: two roles instead of four, with the planner at index 0 and the researcher
    // at index 1.
    const std::vector<Role> roles = {
        {"Sen bir görev planlayıcısısın. Verilen görevi 2-3 somut adıma böl. Sadece numaralı liste ver.", q},
        {"Sen bir araştırmacısın. Soruyla ilgili bildiğin önemli gerçekleri ve bağlamı özet olarak ver.",
         format("Konu: {}\nEk Bağlam: {}", {q, ctx})},
    };
    const auto out = call_together(*model, roles, cancel);
    const Role combiner{
        "Sen KAVU'sun, bir yapay zeka komuta ajanı. Sana verilen planı ve araştırmayı kullanarak kullanıcının "
        "sorusuna doğrudan, öz, net cevap ver. KULLANICININ SORDUĞU DİLDE yanıtla; saygılı hitap et ve hitabı yanıt "
        "diline uydur (dil karıştırma).",
        format("Soru: {}\n\n[PLANLAYICI AJAN çıktısı]:\n{}\n\n[ARAŞTIRMACI AJAN çıktısı]:\n{}\n\nBu iki ajanın "
               "çıktısını sentezleyerek kullanıcıya doğrudan ve anlamlı bir cevap üret.",
               {q, out[0], out[1]})};
    const std::string synthesis = role_call(*model, combiner, true, cancel);
    return core::inject_agent_name(
        format("⚡ **[ÇOKLU AJAN SENTEZİ]** *Planlayıcı + Araştırmacı + Sentezleyici paralel çalıştı*\n\n{}\n\n---\n📋 "
               "**Plan:** {}\n🔍 **Araştırma:** {}",
               {synthesis, out[0], out[1]}));
}

namespace {

InvokeResult h_verify_synthesis(Ctx& c) {
    ARG(query, c.args.str("query"));
    ARG(answer, c.args.str("answer"));
    // Only the argument decoding can fail this call; verification itself has no error path.
    return Value(verify_synthesis(query, answer));
}

InvokeResult h_run_deep_synthesis(Ctx& c) {
    ARG(query, c.args.str("query"));
    ARG(context, c.args.str("context"));
    ARG(mode, c.args.str("mode"));
    return from_result(run_deep_synthesis(query, context, mode));
}

// Arguments are decoded in this order, so when several are missing the error names the first,
// starting with context. Each is read into a local, because ARG declares its own variable, and
// then moved into the turn input.
InvokeResult h_run_local_synthesis(Ctx& c) {
    commander::TurnInput in;
    ARG(context, c.args.str("context"));
    ARG(query, c.args.str("query"));
    ARG(history, c.args.string_array("history"));
    ARG(workspace, c.args.str("workspace"));
    ARG(active_file, c.args.str("activeFile"));
    in.context = std::move(context);
    in.query = std::move(query);
    in.history = std::move(history);
    in.workspace = std::move(workspace);
    in.active_file = std::move(active_file);
    return from_result(commander::run_local_synthesis(in, c.state.swarm_tx));
}

InvokeResult h_run_parallel_synthesis(Ctx& c) {
    ARG(query, c.args.str("query"));
    ARG(context, c.args.str("context"));
    return from_result(run_parallel_synthesis(query, context));
}

}  // namespace

// run_local_synthesis alone is AsyncState, as its handler is the one that reads the shared state,
// for the swarm channel.
const std::vector<Row>& synthesis_rows() {
    static const std::vector<Row> rows = {
        {"run_deep_synthesis", Mode::Async, h_run_deep_synthesis},
        {"run_local_synthesis", Mode::AsyncState, h_run_local_synthesis},
        {"run_parallel_synthesis", Mode::Async, h_run_parallel_synthesis},
        {"verify_synthesis", Mode::Async, h_verify_synthesis},
    };
    return rows;
}

}  // namespace zevo::commands
