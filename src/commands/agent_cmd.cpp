#include "commands/agent_cmd.hpp"

namespace zevo::commands {

const std::vector<Row>& agent_rows() {
    static const std::vector<Row> rows = {
        {"create_autonomous_agent_cmd", Mode::Sync, UNBUILT, kToolLimit},
        {"delete_autonomous_agent_cmd", Mode::Sync, UNBUILT, kToolLimit},
        {"get_agent_logs_cmd", Mode::Sync, UNBUILT},
        {"get_agent_types_cmd", Mode::Sync, UNBUILT},
        {"list_autonomous_agents_cmd", Mode::Sync, UNBUILT},
        {"n8n_create_workflow_cmd", Mode::Sync, UNBUILT, kToolLimit},
        {"n8n_delete_workflow_cmd", Mode::Sync, UNBUILT, kToolLimit},
        {"n8n_get_status_cmd", Mode::Sync, UNBUILT, kToolLimit},
        {"n8n_install_cmd", Mode::Sync, UNBUILT},
        {"n8n_list_workflows_cmd", Mode::Sync, UNBUILT, kToolLimit},
        {"n8n_start_cmd", Mode::Sync, UNBUILT},
        {"n8n_stop_cmd", Mode::Sync, UNBUILT, kToolLimit},
        {"n8n_trigger_workflow_cmd", Mode::Sync, UNBUILT, kToolLimit},
        {"update_agent_status_cmd", Mode::Sync, UNBUILT},
    };
    return rows;
}

}  // namespace zevo::commands
