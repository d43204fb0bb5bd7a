#pragma once
// The node's status surfaces: GET /metrics (text exposition of the node's
// metrics) and GET /api/telemetry (one JSON record of the node). Both only
// read; neither ever fails: a swarm that does not answer within
// kTelemetrySwarmLimit reads as no peers and an empty routing table.
#include <chrono>
#include <cstdint>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

inline constexpr std::chrono::milliseconds kTelemetrySwarmLimit{2'000};
// How long one GPU probe answers for.
inline constexpr std::chrono::seconds kGpuProbeCache{60};

Answer route_metrics(const Request& req);
Answer route_telemetry(const Request& req);

// GPU memory in GB, probed at most once per kGpuProbeCache and by one caller
// at a time (the others wait for its answer).
std::uint32_t cached_vram_gb();
void forget_cached_vram();  // tests

// This machine's memory as "{n} GB" (whole GB, rounded), "16 GB" when unknown.
std::string machine_memory_text();

}  // namespace zevo::http
