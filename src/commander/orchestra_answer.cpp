/*
 * Answers a task with the local models, choosing the route by classify_task_heavy. A light task is
 * a single call to the fast model. A heavy task is a chain in which each prompt is built from the
 * previous result: the plan goes into the executor's prompt, and the executor's answer goes into
 * the critic's. Only a failed executor call ends the heavy route with an error, because a missing
 * plan or review still leaves something to return.
 */
#include "commander/orchestra_answer.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commander/keywords.hpp"
#include "models/ollama.hpp"
#include "models/orchestra.hpp"
#include "models/text.hpp"
#include "models/zevo_engine.hpp"

namespace zevo::commander {

namespace {
constexpr std::chrono::seconds kModelListLimit{5};
}

Result<std::string> orchestrate_answer(std::string_view task, std::string_view live) {
    const auto names = models::ollama_fetch_models(kModelListLimit);
    if (names.empty()) return Result<std::string>::fail("Ollama modeli bulunamadı");
    // The empty check above is what makes names.front() valid as a fallback here and on the next
    // line.
    const std::string fast = models::pick_fast_model(names).value_or(names.front());
    const std::string quality = models::pick_quality_model(names).value_or(names.front());

    if (!classify_task_heavy(task)) {
        log::info(fmt::format("[ORKESTRA] hafif görev → {}", fast));
        models::set_last_orchestra("hafif", fast);
        return models::quick_ollama_chat_with(task, live, fast, 0.7f);
    }

    const bool code = is_code_task(task);
    const std::string executor = code ? models::pick_code_model(names).value_or(quality) : quality;
    // The code label needs a code model other than the quality model; a code task that falls back
    // to the quality model is labelled "ağır".
    const std::string label = code && executor != quality ? "ağır·kod" : "ağır";
    log::info(fmt::format("[ORKESTRA] {} → planner:{} executor:{} critic:{}", label, fast, executor, fast));
    models::set_last_orchestra(label, executor);

    // The planner sees the task but not the live data, which goes to the executor and the critic.
    auto plan = models::quick_ollama_chat_with(
        fmt::format("Aşağıdaki görevi 2-4 kısa adımlık bir çözüm planına böl. SADECE numaralı adımları yaz, başka "
                    "açıklama yazma.\nGörev: {}",
                    task),
        "", fast, 0.3f);
    // A failed plan is treated as an empty one, so the executor then gets the bare task instead of
    // an empty [PLAN] block.
    const std::string plan_text = plan ? plan.value() : std::string();
    const std::string prompt =
        models::trim_unicode(plan_text).empty()
            ? std::string(task)
            : fmt::format("Aşağıdaki planı izleyerek görevi eksiksiz, doğru ve net biçimde çöz/cevapla.\n[PLAN]\n{}\n\n"
                          "[GÖREV]\n{}",
                          plan_text, task);
    auto answer = models::quick_ollama_chat_with(prompt, live, executor, 0.7f);
    if (!answer) return answer;
    auto reviewed = models::quick_ollama_chat_with(
        fmt::format("Aşağıdaki cevabı gözden geçir. Açık hata, eksik veya belirsizlik varsa düzelt; yoksa olduğu gibi "
                    "bırak. SADECE nihai cevabı yaz — 'şu düzeltildi' gibi meta-yorum yazma.\n[SORU]\n{}\n\n[CEVAP]\n{}",
                    task, answer.value()),
        live, fast, 0.4f);
    // A failed review costs only the polish: the executor's answer is already complete and is
    // returned as it is.
    if (!reviewed) return answer;
    return reviewed;
}

}  // namespace zevo::commander
