#include "shards/assignment.hpp"

#include <system_error>

#include "base/data_dir.hpp"

namespace zevo::shards {

fs::path shards_dir() { return base::zevo_dir() / "shards"; }

bool holds_any_shard(std::string_view model_id) {
    return holds_any_shard(ShardPaths{base::zevo_dir(), {}}, model_id);
}

bool holds_any_shard(const ShardPaths& paths, std::string_view model_id) {
    if (!is_safe_component(model_id)) return false;
    std::error_code ec;
    fs::directory_iterator it(paths.shards() / std::string(model_id), ec);
    if (ec) return false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        std::error_code sec;
        if (it->is_regular_file(sec)) return true;
    }
    return false;
}

}  // namespace zevo::shards
