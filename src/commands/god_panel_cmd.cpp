#include "commands/god_panel_cmd.hpp"

namespace zevo::commands {

const std::vector<Row>& god_panel_rows() {
    static const std::vector<Row> rows = {
        {"get_integration_settings", Mode::Sync, UNBUILT},
        {"save_integration_settings", Mode::Sync, UNBUILT},
    };
    return rows;
}

}  // namespace zevo::commands
