/*
 * Keeps the process-wide time limits behind a mutex and prepares the model list request and the
 * answer chat call. server_model_names and answer_chat_call each copy the limits once at their
 * start, so a change made meanwhile reaches only later calls. answer_chat_call just fills in the
 * call and leaves sending it to the caller.
 */
#include "commander/limits.hpp"

#include <mutex>

namespace zevo::commander {

namespace {
std::mutex g_mutex;
SynthesisLimits g_limits;
}  // namespace

// Returns a copy, so the lock is not held during a network exchange.
SynthesisLimits synthesis_limits() {
    std::lock_guard lock(g_mutex);
    return g_limits;
}

void set_synthesis_limits(const SynthesisLimits& limits) {
    std::lock_guard lock(g_mutex);
    g_limits = limits;
}

Result<base::HttpResponse> fetch_model_list(std::chrono::milliseconds connect, std::chrono::milliseconds total,
                                            const CancelToken& cancel) {
    base::HttpRequest req;
    req.url = models::ollama_base_url() + "/api/tags";
    req.connect_timeout = connect;
    req.timeout = total;
    req.max_redirects = 0;
    req.max_body_bytes = 8u << 20;
    req.cancel = cancel;
    return base::http_request(req);
}

std::optional<std::vector<std::string>> server_model_names(const CancelToken& cancel) {
    const SynthesisLimits limits = synthesis_limits();
    // The chat limit bounds the whole list request, so with the defaults a slow server can hold
    // the caller for up to 300 seconds.
    auto resp = fetch_model_list(limits.connect, limits.chat, cancel);
    if (!resp) return std::nullopt;
    return models::parse_ollama_tags(resp->body);
}

models::ChatCall answer_chat_call(std::string model, std::vector<models::ChatMessage> messages, int num_predict,
                                  const CancelToken& cancel) {
    const SynthesisLimits limits = synthesis_limits();
    models::ChatCall call;
    call.model = std::move(model);
    call.messages = std::move(messages);
    call.options.num_ctx = 8192;
    call.options.num_predict = num_predict;
    call.options.temperature = 0.7;
    call.options.top_p = 0.9;
    call.connect_timeout = limits.connect;
    call.timeout = limits.chat;
    call.content_required = true;
    call.cancel = cancel;
    return call;
}

}  // namespace zevo::commander
