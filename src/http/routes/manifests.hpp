#pragma once
// Expert-model manifest and local weight routes: manifest summaries, the
// signed manifest and its IPFS publishing, and the placeholder weights.
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// The "model=" piece of a raw query ("+" as space, not percent-decoded), else "deepseek-v4".
std::string manifest_model_from_query(std::string_view query);

Answer route_shard_manifest(const Request& req);
Answer route_shard_manifests(const Request& req);
Answer route_manifest_signed(const Request& req);
Answer route_manifest_publish(const Request& req);
Answer route_purge_local_weights(const Request& req);
Answer route_allocate_local_weight(const Request& req);

}  // namespace zevo::http
