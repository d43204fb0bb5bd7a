#pragma once
// The preview of the commander's corporate site: a listener of its own on
// the loopback address that serves one folder's files with the sandbox
// policy of generated pages, and nothing else (no folder listings, no path
// or link that leads out of the folder).
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// The preview port: ZEVO_SITE_PREVIEW_PORT (0 lets the system choose), default 8088.
Result<std::uint16_t> site_preview_port();

// Serves the folder on 127.0.0.1 and answers the address ("http://127.0.0.1:{port}").
// A running preview keeps its listener and serves the new folder from then
// on. Fails with the reason when the port cannot be bound.
Result<std::string> serve_site_preview(const std::filesystem::path& folder);
// Stops the running preview (tests).
void stop_site_preview();

// The preview's answer to one request for a file of the folder.
Answer site_preview_answer(const Request& req, const std::filesystem::path& folder);

}  // namespace zevo::http
