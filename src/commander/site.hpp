#pragma once
// The corporate site: one self-contained page written by the local model for
// a request, put in "kurumsal_site" on the Desktop and shown through the
// node's own preview server on the loopback address.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::commander {

// Shortest page accepted from the model, in bytes.
inline constexpr std::size_t kMinSitePageBytes = 400;

// Serves a site folder (a later call swaps the folder of the running
// preview) and answers its address, or why the preview could not start.
using SitePreview = std::function<Result<std::string>(const std::filesystem::path& folder)>;
// Installed at start-up; unset, the preview does not start and the site is still written.
void set_site_preview(SitePreview preview);

// A request (lower-cased) that adds to the site already built rather than
// asking for a new one: it holds "icerik ekle", "içerik ekle", "daha fazla",
// "güncelle", "guncelle", "siteye ekle" or "ekle".
bool extends_site(std::string_view lower);

// The designer prompt for a trimmed request.
std::string site_prompt(std::string_view request);

// The page inside a model answer: from the first "<!doctype" (else the first
// "<html") through the last "</html>", letter case ignored, positions taken
// in the answer itself. Nothing when a marker is missing or the end comes
// before the start.
std::optional<std::string> cut_site_page(std::string_view answer);

// Blocking (waits for the model). Ok: the message for the user; errors:
// no model answer, no usable page, no home folder or a failed write.
Result<std::string> generate_ai_website(std::string_view request);

}  // namespace zevo::commander
