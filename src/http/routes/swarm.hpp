#pragma once
// Swarm routes of the admin panel: handing an address to the swarm engine
// and publishing raw bytes on a gossip topic.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_connect_external_peer(const Request& req);   // POST /api/connect_external_peer
Answer route_publish_inference_data(const Request& req);  // POST /api/publish_inference_data

}  // namespace zevo::http
