#include "commands/shard_cmd.hpp"

namespace zevo::commands {

const std::vector<Row>& shard_rows() {
    static const std::vector<Row> rows = {
        {"allocate_local_weight", Mode::Sync, UNBUILT},
        {"get_local_weights", Mode::Sync, UNBUILT},
        {"get_model_manifest_summary", Mode::Sync, UNBUILT},
        {"get_opt_in_model_specs", Mode::Async, UNBUILT},
        {"get_shard_manifest_summary", Mode::Sync, UNBUILT},
        {"get_signed_manifest", Mode::Sync, UNBUILT},
        {"get_vip_credential", Mode::Sync, UNBUILT},
        {"get_vram_allocation_status", Mode::Async, UNBUILT},
        {"list_model_manifests", Mode::Sync, UNBUILT},
        {"publish_manifest_ipfs", Mode::Sync, UNBUILT, kToolLimit},
        {"purge_local_weights", Mode::Sync, UNBUILT},
        {"verify_signed_manifest", Mode::Sync, UNBUILT},
    };
    return rows;
}

}  // namespace zevo::commands
