#include "memory/audit.hpp"
namespace zevo::memory {
void init_audit_db() {}
}  // namespace zevo::memory
