#pragma once
// Re-sealing of stored records with the USB-bound (v2) key.
#include <cstdint>

#include "base/result.hpp"

namespace zevo::memory {

// Raises every sealed column of the two memory stores that is plain or in the
// v1 envelope to the v2 envelope. Returns the number of rows rewritten (0 at
// once without the v2 key). A row is written back only while it still holds
// the text that was read, so a concurrent update is never reverted; the
// writes go through each store's group-commit writer.
// Errors: the local store cannot be opened, or its conversations cannot be read
// (SQLite's message alone).
Result<std::uint64_t> migrate_memory_to_usb_bound();

}  // namespace zevo::memory
