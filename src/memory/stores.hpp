#pragma once
// The SQLite memory stores in the data folder.
#include "base/result.hpp"

namespace zevo::memory {

// Creates the data folder and the local store's tables.
Status init_local_memory();
// Creates the shared store's tables.
Status init_shared_memory();

}  // namespace zevo::memory
