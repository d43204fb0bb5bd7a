#pragma once
namespace zevo::memory {
// Creates audit.db and its table; failures are logged, never raised.
void init_audit_db();
}  // namespace zevo::memory
