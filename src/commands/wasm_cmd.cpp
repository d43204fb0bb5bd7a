#include "commands/wasm_cmd.hpp"

namespace zevo::commands {

const std::vector<Row>& wasm_rows() {
    static const std::vector<Row> rows = {
        {"run_wasi_sandbox", Mode::Sync, UNBUILT, kComputeLimit},
    };
    return rows;
}

}  // namespace zevo::commands
