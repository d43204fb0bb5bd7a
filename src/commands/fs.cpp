#include "commands/fs.hpp"

namespace zevo::commands {

const std::vector<Row>& fs_rows() {
    static const std::vector<Row> rows = {
        {"create_workspace_item", Mode::Sync, UNBUILT},
        {"delete_workspace_item", Mode::Sync, UNBUILT},
        {"get_workspace_files", Mode::Sync, UNBUILT, kToolLimit},
        {"read_workspace_file", Mode::Sync, UNBUILT},
        {"rename_workspace_item", Mode::Sync, UNBUILT},
        {"write_workspace_file", Mode::Sync, UNBUILT},
    };
    return rows;
}

}  // namespace zevo::commands
