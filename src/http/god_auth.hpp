#pragma once
// The owner's admin ("god") login: the PIN kept encrypted in the data
// folder, the one session token, the PIN lockout and the key challenge.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace zevo::http {

// Loads the admin PIN, creating it on first use. Empty when the PIN file
// cannot be decrypted or is refused.
std::string load_or_create_god_key();
// The start-up reveal (ZEVO_REVEAL_GOD_KEY): the PIN is written to `out`
// only when it is a terminal, so it never reaches a log file; otherwise one
// line there says how to see it.
void reveal_god_key(std::FILE* out);
inline constexpr const char* kGodKeyOnlyOnTerminal =
    "[GOD-KEY-REVEAL] The PIN is shown only on a terminal, never in a log: start the node once from a terminal "
    "with ZEVO_REVEAL_GOD_KEY=1 and standard error not redirected to see it.\n";
// Restores a persisted admin session, if any.
void load_persisted_god_session();

// The current session token ("" when none).
std::string current_god_session();
// Replaces the session token ("" ends it).
void set_god_session(std::string token);

std::filesystem::path god_pin_file();
std::filesystem::path god_session_file();
// Writes the token's envelope (0600), or deletes the file for "".
void persist_god_session(const std::string& token);

// The PIN lockout: five failures in a row lock PIN attempts for 30 s.
inline constexpr std::uint32_t kMaxPinFailures = 5;
inline constexpr std::uint64_t kPinLockSecs = 30;
// Checks the lockout and counts the attempt as failed in one step, before
// the PIN is compared. Returns the seconds left when locked (the attempt is
// then not counted), or 0 when the attempt may go on.
std::uint64_t god_auth_begin_attempt();
// A successful attempt clears the count and the lockout.
void god_auth_record_success();
std::uint64_t god_auth_locked_secs();
void god_auth_reset();  // tests

// A new 32-byte random token as 64 lower-case hex characters.
std::string new_session_token();

}  // namespace zevo::http
