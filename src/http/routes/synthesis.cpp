/*
 * Turns JSON bodies into arguments for the synthesis operations and sends the resulting text back.
 * Each handler checks its body against a schema before it calls anything, so no operation starts
 * on a body that failed to decode. The schemas are the only state kept here; each is built on its
 * handler's first call and then reused.
 */
#include "http/routes/synthesis.hpp"

#include "commander/synthesis.hpp"
#include "commands/synthesis_cmd.hpp"
#include "http/routes/route_support.hpp"

namespace zevo::http {

namespace js = base::json_strict;
using routes::error_answer;
using routes::invalid_json;
using routes::read_body;
using routes::text_answer;

Answer route_synthesis(const Request& req) {
    // Each field may be missing, so an empty object is a valid request. A client may also write
    // activeFile, while the code below reads the value under active_file alone.
    static const js::Schema kSchema{
        "struct SynthesisRequest",
        {{"query", js::Kind::String, js::Presence::Defaulted},
         {"context", js::Kind::String, js::Presence::Defaulted},
         {"workspace", js::Kind::String, js::Presence::Defaulted},
         js::Field("active_file", js::Kind::String, js::Presence::Defaulted).alias("activeFile"),
         {"history", js::sequence_of(js::Kind::String), js::Presence::Defaulted}}};
    auto body = read_body(req, kSchema);
    if (!body) return invalid_json(body.error());
    commander::TurnInput in;
    in.query = routes::text_field(*body, "query");
    in.context = routes::text_field(*body, "context");
    in.workspace = routes::text_field(*body, "workspace");
    in.active_file = routes::text_field(*body, "active_file");
    // The history is a list, not a text, so it is fetched separately; when absent, the turn input
    // keeps its initial value.
    if (const auto it = body->find("history"); it != body->end()) in.history = it->get<std::vector<std::string>>();
    return text_answer(commander::answer_synthesis_request(std::move(in), req.state.swarm_tx));
}

Answer route_deep_synthesis(const Request& req) {
    // Only the query is required here; a missing mode becomes "parallel" in the call below.
    static const js::Schema kSchema = routes::strings("struct DeepReq", {"query"}, {"context", "mode"});
    auto body = read_body(req, kSchema);
    // This route alone reports the decoder's message without a prefix.
    if (!body) return error_answer("400 Bad Request", body.error());
    return text_answer(commands::run_deep_synthesis(routes::text_field(*body, "query"), routes::text_field(*body, "context"),
                                                    routes::text_field(*body, "mode", "parallel")));
}

Answer route_parallel_synthesis(const Request& req) {
    static const js::Schema kSchema{
        "struct ParallelReq",
        {{"query", js::Kind::String}, {"context", js::Kind::String, js::Presence::Defaulted}}};
    auto body = read_body(req, kSchema);
    if (!body) return invalid_json(body.error());
    return text_answer(commands::run_parallel_synthesis(routes::text_field(*body, "query"), routes::text_field(*body, "context")));
}

// Unlike its neighbours, this handler sends the operation's text with status 200 whatever it says,
// so a caller must read the verdict from the text.
Answer route_verify_synthesis(const Request& req) {
    static const js::Schema kSchema = routes::strings("struct VerifyReq", {"query", "answer"});
    auto body = read_body(req, kSchema);
    if (!body) return invalid_json(body.error());
    return text_response("200 OK", commands::verify_synthesis(routes::text_field(*body, "query"), routes::text_field(*body, "answer")));
}

}  // namespace zevo::http
