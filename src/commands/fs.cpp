/*
 * Turns the workspace file operations of builder into named commands. Handlers decode paths and
 * content, pass them on unchanged and convert the returned status or result, so path rules are not
 * checked at this level.
 */
#include "commands/fs.hpp"

#include "builder/workspace_fs.hpp"

namespace zevo::commands {
namespace {

// Starting from an explicit array makes an empty workspace come back as [] and not as null.
InvokeResult get_workspace_files(Ctx&) {
    Value out = Value::array();
    for (const auto& path : builder::list_workspace_files()) out.push_back(path);
    return out;
}

InvokeResult read_workspace_file(Ctx& ctx) {
    ARG(path, ctx.args.str("path"));
    return from_result(builder::read_workspace_file(path));
}

InvokeResult write_workspace_file(Ctx& ctx) {
    ARG(path, ctx.args.str("path"));
    ARG(content, ctx.args.str("content"));
    return from_status(builder::write_workspace_file(path, content));
}

// isDir is read with the plain accessor, not an optional one, so no default is supplied here for a
// missing flag.
InvokeResult create_workspace_item(Ctx& ctx) {
    ARG(path, ctx.args.str("path"));
    ARG(is_dir, ctx.args.boolean("isDir"));
    return from_status(builder::create_workspace_item(path, is_dir));
}

InvokeResult delete_workspace_item(Ctx& ctx) {
    ARG(path, ctx.args.str("path"));
    return from_status(builder::delete_workspace_item(path));
}

InvokeResult rename_workspace_item(Ctx& ctx) {
    ARG(old_path, ctx.args.str("oldPath"));
    ARG(new_path, ctx.args.str("newPath"));
    return from_status(builder::rename_workspace_item(old_path, new_path));
}

}  // namespace

// Row fields are positional: the write row has to spell out its duration field to reach the last
// one, whose text must match the "content" key read by write_workspace_file.
const std::vector<Row>& fs_rows() {
    static const std::vector<Row> rows = {
        {"create_workspace_item", Mode::Sync, create_workspace_item},
        {"delete_workspace_item", Mode::Sync, delete_workspace_item},
        {"get_workspace_files", Mode::Sync, get_workspace_files, kToolLimit},
        {"read_workspace_file", Mode::Sync, read_workspace_file},
        {"rename_workspace_item", Mode::Sync, rename_workspace_item},
        // The content is the workspace file itself, held to the workspace's own cap.
        {"write_workspace_file", Mode::Sync, write_workspace_file, std::chrono::seconds{0}, "content"},
    };
    return rows;
}

}  // namespace zevo::commands
