/*
 * Decodes connect and publish requests and hands them to the commands layer with the swarm_tx of
 * the request's state. A body that does not fit its schema gets a 400 before any command runs, and
 * a failed command gets a 500 with its error text.
 */
#include "http/routes/swarm.hpp"

#include <nlohmann/json.hpp>

#include "commands/p2p_cmd.hpp"
#include "http/routes/route_support.hpp"

namespace zevo::http {

namespace js = base::json_strict;

namespace {
const js::Schema kConnectRequest{"struct ConnectRequest", {{"multiaddr", js::Kind::String}}};
// The payload is a JSON array of numbers, not a string: [72,105] is two bytes.
const js::Schema kPublishRequest{"struct PublishRequest",
                                 {{"topic", js::Kind::String}, {"payload", js::sequence_of(js::Kind::U8)}}};
}  // namespace

Answer route_connect_external_peer(const Request& req) {
    auto body = routes::read_body(req, kConnectRequest);
    if (!body) return routes::invalid_json(body.error());
    auto sent = commands::connect_external_peer(req.state.swarm_tx, (*body)["multiaddr"].get<std::string>());
    if (!sent) return routes::failed(sent.error());
    return routes::ok(nlohmann::json{{"status", *sent}});
}

Answer route_publish_inference_data(const Request& req) {
    auto body = routes::read_body(req, kPublishRequest);
    if (!body) return routes::invalid_json(body.error());
    // This conversion does not check the range (300 would become 44), so the bounds rest on the
    // schema's U8 kind.
    auto payload = (*body)["payload"].get<std::vector<std::uint8_t>>();
    auto published =
        commands::publish_inference_data(req.state.swarm_tx, (*body)["topic"].get<std::string>(), std::move(payload));
    if (!published) return routes::failed(published.error());
    return routes::success();
}

}  // namespace zevo::http
