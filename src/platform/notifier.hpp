#pragma once
// Desktop notifications through notify-send (libnotify): the title and the
// message go as separate arguments after "--", and the message's markup
// characters are escaped because notification servers read body markup.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::platform {

// "&", "<" and ">" as entities; everything else unchanged.
std::string escape_notification_markup(std::string_view message);

// Shows one notification (app name "ZEVO-OS", 10-second limit). Fails with a
// readable reason when notify-send is missing, times out or exits non-zero
// (no session bus, no notification server).
Status show_notification(std::string_view title, std::string_view message);

}  // namespace zevo::platform
