#pragma once
#include <string>
namespace zevo::http {
// Loads the admin PIN, creating it on first use.
std::string load_or_create_god_key();
// Restores a persisted admin session, if any.
void load_persisted_god_session();
}  // namespace zevo::http
