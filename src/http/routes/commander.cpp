/*
 * Decodes a JSON body with a prompt, hands the prompt to the commander and answers with the reply
 * text. Both routes share that path and differ in the access they pass on.
 */
#include "http/routes/commander.hpp"

#include "commands/commander_cmd.hpp"
#include "http/gates.hpp"
#include "http/routes/route_support.hpp"

namespace zevo::http {

namespace js = base::json_strict;
using routes::invalid_json;
using routes::read_body;
using routes::text_answer;
using routes::text_field;

Answer route_commander(const Request& req) {
    static const js::Schema kSchema = routes::strings("struct CommanderRequest", {"prompt"});
    auto body = read_body(req, kSchema);
    if (!body) return invalid_json(body.error());
    return text_answer(commands::ask_zevo_commander(text_field(*body, "prompt")).text);
}

Answer route_search(const Request& req) {
    // session_id is read so that a wrong type is refused, and not used.
    static const js::Schema kSchema = routes::strings("struct SearchRequest", {"prompt"}, {"session_id"});
    auto body = read_body(req, kSchema);
    if (!body) return invalid_json(body.error());
    // The route itself takes callers without an admin session; the access level tells the
    // commander how far this prompt may go.
    const auto access = request_is_god(req) ? commands::CommanderAccess::Owner : commands::CommanderAccess::EndUser;
    auto reply = commands::ask_zevo_commander(text_field(*body, "prompt"), access);
    // Tested before the reply text is used, so a refused request gets the fixed admin message and
    // not the commander's text.
    if (reply.refused) return text_response("403 Forbidden", commands::kAdminRequired);
    return text_answer(reply.text);
}

}  // namespace zevo::http
