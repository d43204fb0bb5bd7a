#include "http/god_auth.hpp"
namespace zevo::http {
std::string load_or_create_god_key() { return ""; }
void load_persisted_god_session() {}
}  // namespace zevo::http
