#pragma once
// The chat routes. POST /api/orchestra/ask answers one chat message, trying
// in order: a site or project request (handed to the project builder), a
// music request (a video-site link), an image or video task (the local
// generators), else a chat turn of the self-hosted engine with memory and
// live data as silent background. POST /api/orchestra/route gives only the
// routing plan of a message.
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// A generated image or video larger than this is not put inline in the reply.
inline constexpr std::size_t kMaxInlineMediaBytes = 24u << 20;

// The acknowledgement of a started build (or, with `fix`, of a change to the
// last project) in the message's language: German, Turkish, else English.
std::string build_ack_msg(std::string_view message, bool fix);

Answer route_orchestra_ask(const Request& req);
Answer route_orchestra_route(const Request& req);

}  // namespace zevo::http
