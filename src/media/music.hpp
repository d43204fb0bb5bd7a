#pragma once
// Music through the video site: search for the user's words, open the first
// video's watch page (or the results page) in the browser. Media links the
// page hands over are opened the same way.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::media {

// The video site, a setting: ZEVO_VIDEO_SITE_URL (scheme and host), default
// https://www.youtube.com.
std::string video_site_base();
// {base}/results?search_query={form-encoded words}
std::string results_url(std::string_view words);
// The watch-page id after the first "/watch?v=" of a results page: 11 letters,
// digits, "-" or "_"; nothing when the first candidate is not one.
std::optional<std::string> first_video_id(std::string_view page);
// The watch page of the first video found, else the results page. Never fails:
// a failed or slow search (beyond `limit`) gives the results page.
std::string youtube_url_for(std::string_view words, std::chrono::milliseconds limit);

// Refuses search words whose results address would be too long to open,
// naming that cause.
Status check_music_query(std::string_view words);
// Fails with check_music_query's text, or as the browser could not be opened.
Status play_youtube_music(std::string_view words);
// Opens http and https addresses only.
Status open_media_url(std::string_view url);

}  // namespace zevo::media
