#pragma once
// GET /api/memory/graph: a node-and-edge picture of what the node knows
// (agents, shared skills, notes, tasks, vector memories) and who is online.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// The pseudo-random value the n-th mesh link of a request uses (n from 1):
// state = 2654435761, then n times state = state * 1103515245 + 12345 (mod 2^64);
// the value is bits 8 to 38 of the state.
std::uint32_t graph_link_value(std::uint64_t& state);
inline constexpr std::uint64_t kGraphSeed = 2654435761ull;

nlohmann::json build_memory_graph();
Answer route_memory_graph(const Request& req);

}  // namespace zevo::http
