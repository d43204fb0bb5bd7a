#include "commands/synthesis_cmd.hpp"

namespace zevo::commands {

const std::vector<Row>& synthesis_rows() {
    static const std::vector<Row> rows = {
        {"run_deep_synthesis", Mode::Async, UNBUILT},
        {"run_local_synthesis", Mode::AsyncState, UNBUILT},
        {"run_parallel_synthesis", Mode::Async, UNBUILT},
        {"verify_synthesis", Mode::Async, UNBUILT},
    };
    return rows;
}

}  // namespace zevo::commands
