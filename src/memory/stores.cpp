#include "memory/stores.hpp"

namespace zevo::memory {

Status init_local_memory() { return Status::fail("memory store not built"); }
Status init_shared_memory() { return Status::fail("memory store not built"); }

}  // namespace zevo::memory
