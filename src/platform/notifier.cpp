/*
 * Shows a desktop notification by running notify-send and turns the outcome into a Status. The
 * call blocks until the tool ends or its time limit passes, and the message is escaped just before
 * it becomes an argument.
 */
#include "platform/notifier.hpp"

#include <chrono>

#include "base/process.hpp"

namespace zevo::platform {

std::string escape_notification_markup(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

Status show_notification(std::string_view title, std::string_view message) {
    base::ProcessSpec spec;
    spec.argv = {"notify-send", "-a", "ZEVO-OS", "--", std::string(title), escape_notification_markup(message)};
    spec.timeout = std::chrono::seconds(10);
    spec.max_output_bytes = 64 * 1024;
    auto out = base::run_process(spec);
    if (!out) return Status::fail(out.error());
    // Tested before the exit status, so a run cut short gets its own message.
    if (out->timed_out) return Status::fail("notify-send did not finish within 10 s");
    if (!out->success()) {
        std::string reason = out->err;
        // Trailing line ends go first, then the first line is kept: "no bus\nmore\n" becomes "no
        // bus". If nothing is left, the exit status is reported.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
            reason.pop_back();
        if (auto nl = reason.find('\n'); nl != std::string::npos) reason.resize(nl);
        if (reason.empty()) reason = "notify-send exited with status " + std::to_string(out->exit_code);
        return Status::fail(reason);
    }
    return Status::success();
}

}  // namespace zevo::platform
