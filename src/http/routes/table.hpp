#pragma once
// The route table: one list of rows (method, path, handler, access). A row
// whose handler is not built yet answers 501 with a JSON error naming its
// subsystem, so a missing route is visible rather than a 404.
#include <optional>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// Open: answered before the gates. User: passes the access gate without a
// session (allow-list entry or a path outside /api/). Admin: needs the admin
// session. The access gate itself works from the allow-list; this column
// documents it and a test keeps the two in step.
enum class Access { Open, User, Admin };

// Route handlers may block (they run on the route pool, never on the I/O threads).
using Handler = Answer (*)(const Request&);

struct Route {
    std::string_view methods;  // "GET", "POST", "GET,POST" or "*" (any method, exact case)
    std::string_view path;     // exact path, or a prefix when `prefix` is set
    Handler handler;           // nullptr: not built into this node yet
    Access access;
    std::string_view subsystem;  // named in the 501 answer
    bool prefix = false;
    std::size_t min_length = 0;  // prefix routes: shortest matching path
    // Every string of a JSON body is a text the route may keep: over the
    // stored-text cap (memory/text_limits.hpp) the router answers 413 before
    // the handler runs. Fields listed here ("a,b"; "*" for the whole body)
    // are inputs the route never keeps, held to the route's own limits.
    std::string_view input_fields = {};
};

// The router's check of a request body against its row: the 413 answer, or
// nothing when every stored text is within the cap.
std::optional<Answer> refuse_oversize_texts(const Route& route, const Request& req);

const std::vector<Route>& route_table();

bool method_matches(const Route& route, std::string_view method);

// The row for an exact method and path (then the prefix rows), or nullptr.
const Route* find_route(std::string_view method, std::string_view path);

}  // namespace zevo::http
