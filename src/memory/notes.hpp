#pragma once
// Local notes: the machine's private key-value memory (table local_kv),
// values sealed with the record envelope, every store, found read and delete
// audited with the layer "local".
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::memory {

struct LocalMemoryEntry {
    std::string key;
    std::string value;  // opened (plain text or a marker)
    std::string category;
    std::string created_at;
    std::string updated_at;
};
nlohmann::ordered_json to_json(const LocalMemoryEntry& entry);

// "Yerel yazma hatası: {}" on a failed write; a text over the stored-text
// cap is refused ("value too large: at most 1048576 bytes").
Status memory_store_local(const std::string& key, const std::string& value, const std::string& category);
// Stores a new note that never replaces another: under `key` when it is
// free, else under "{key}_{n}" with the next free n from 2 (after the one
// this process took last for the key), chosen inside the write transaction,
// so writers of other processes on the same file keep their notes too. The
// key used, or "Yerel yazma hatası: {}".
Result<std::string> memory_add_local(const std::string& key, const std::string& value, const std::string& category);
// nullopt when the key is absent; "Yerel okuma hatası: {}" on a failed read.
Result<std::optional<std::string>> memory_get_local(const std::string& key);
// Newest store first: by update time (whole seconds), then by order of
// writing, so that stores within one second still come newest first. Errors
// are SQLite's message alone. Only the notes that fit the answer budget
// (text_limits.hpp) are listed.
Result<std::vector<LocalMemoryEntry>> memory_list_local(const std::optional<std::string>& category);
// "Silme hatası: {}" on failure; a missing key is no error.
Status memory_delete_local(const std::string& key);

}  // namespace zevo::memory
