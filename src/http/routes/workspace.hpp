#pragma once
// Workspace, Desktop, file and sandbox routes: thin adapters over the
// workspace operations and the WebAssembly sandbox of the project builder.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_file(const Request& req);  // GET reads, POST writes; any other method is not found
Answer route_workspace(const Request& req);
Answer route_desktop(const Request& req);
Answer route_desktop_file(const Request& req);
Answer route_create_workspace_item(const Request& req);
Answer route_delete_workspace_item(const Request& req);
Answer route_rename_workspace_item(const Request& req);
Answer route_run_wasi_sandbox(const Request& req);
Answer route_wasi_capabilities(const Request& req);

}  // namespace zevo::http
