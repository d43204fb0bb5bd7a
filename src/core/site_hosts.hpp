#pragma once
// Outside hosts that generated pages load from: the CSS framework's script
// CDN and a placeholder-photo service. Each is a setting defaulting to the
// real service; the /site/ content-security policy allows the CDN's origin,
// so the builder's prompts and the policy read it from here.
#include <string>

namespace zevo::core {

// ZEVO_CSS_CDN_URL, default "https://cdn.tailwindcss.com".
std::string css_cdn_url();
// Scheme, host and port of css_cdn_url(), without a path.
std::string css_cdn_origin();
// ZEVO_PHOTO_PLACEHOLDER_URL, default "https://picsum.photos" (no trailing slash).
std::string photo_placeholder_url();

}  // namespace zevo::core
