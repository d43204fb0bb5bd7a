#pragma once
// Commands of the commander: the commander entry, skills, confidence, user corrections.
//
// The commander turns one request into one action on the user's machine and
// one report: folders and files in the working folder (plain relative names
// only, never over an existing file, never through a link that leads out),
// a workspace file, a mail, the corporate site, a logo, creative text or an
// answer to a general question. Every completed call leaves one execution-log
// line and one sealed row in memory/memory.db; a request to remember
// something is kept as a local skill, and offered to the swarm once the user
// gave the onboarding consent to share memory and compute, unless it carries
// file content or a mail result.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commander/intent.hpp"
#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& commander_rows();

// Who is asking: the owner (the window, the admin session) runs every action;
// an end user of the HTTP API only the two that touch nothing on the machine.
enum class CommanderAccess { Owner, EndUser };

inline constexpr std::string_view kAdminRequired = "Bu işlem yönetici oturumu gerektirir.";
inline constexpr std::string_view kNoRecipient = "Alıcı e-posta adresi bulunamadı.";

struct CommanderReply {
    Result<std::string> text = Result<std::string>::fail("");  // the report, or the error that ended the call
    bool refused = false;  // the intent needs the owner: nothing ran and nothing was stored
};

// Blocking: waits for the classifier, the models, the web and the mail.
CommanderReply ask_zevo_commander(std::string_view prompt, CommanderAccess access = CommanderAccess::Owner);

// Replaces the intent classifier (tests; an empty function restores it).
void set_commander_classifier(std::function<commander::IntentResult(std::string_view effective)> classifier);

}  // namespace zevo::commands
