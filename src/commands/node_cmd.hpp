#pragma once
// Node commands of the IPC table (and the HTTP embedding route):
//
//   generate_local_embeddings(prompt) -> Result<vector<float>> (768 values)
//       errors: "Embedding model initialization failed: {}", "Embedding generation failed: {}",
//               "No embeddings were generated."
//   get_node_info()                   -> nlohmann::json object (sorted keys); never fails.
//       Asynchronous in the IPC table: run it off the UI thread (the GPU probe may start a program).
//
// The sources these read (the swarm's peer id and listen addresses, the
// embedding model) belong to other modules, which connect them with
// `set_node_sources`. Unset sources read as: peer id absent ("OFFLINE"), no
// addresses, no embedding model; version, GPU and OS come from the core and
// platform layers unless replaced.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/rows.hpp"

namespace zevo::commands {

// Embeds a batch of texts with the process's embedding model.
using EmbedBatch = std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>;

struct NodeSources {
    std::function<std::optional<std::string>()> peer_id;          // LOCAL_PEER_ID when set
    std::function<std::vector<std::string>()> listen_addresses;   // the swarm's current addresses
    std::function<std::string()> version;                         // default: core::get_current_version
    std::function<Result<EmbedBatch>()> embedding_model;          // loads on first call
    std::function<std::string()> gpu_model;                       // default: the hardware probe's GPU model
    std::function<std::string()> os_name;                         // default: platform::os_name
    std::function<std::vector<std::string>()> joined_topics;      // gossip topics the engine joined
};

void set_node_sources(NodeSources sources);
// The node's peer id from the installed source, or nothing before the swarm has one.
std::optional<std::string> local_peer_id();
// The swarm's current listen addresses (none before the engine has any).
std::vector<std::string> local_listen_addresses();
// Hardware threads available to this process; 8 when the system cannot tell.
unsigned available_cores();

Result<std::vector<float>> generate_local_embeddings(const std::string& prompt);
nlohmann::json get_node_info();
// {"personal","secure","shared"}: each store file's name and size, with the
// row counts of its main tables (0 when a count cannot be taken); never
// fails. The stores are opened read-only: nothing is created.
nlohmann::json get_memory_layer_status();
// The five gossip topics {active, label, name}: active when the engine joined
// it (before the engine has a peer id, none is); never fails.
nlohmann::json get_active_swarm_topics();

// The GPU memory estimate (GB) from the lower-cased model name.
int estimate_gpu_vram_gb(const std::string& gpu_model);

const std::vector<Row>& node_rows();

}  // namespace zevo::commands
