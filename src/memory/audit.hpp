#pragma once
// The audit log of note operations (audit.db in the data folder) and the
// stale-path scan over the notes. Rows carry a hash of the note key, never
// the key or the value.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zevo::memory {

struct StaleMemoryEntry {
    std::string key;
    std::string stored_path;  // the trimmed value, "~" not expanded
    std::string reason;       // "Dosya bulunamadı: " + the tested path
};
nlohmann::ordered_json to_json(const StaleMemoryEntry& entry);

std::filesystem::path audit_db_path();
// Creates audit.db with its table and indexes; failures are only logged.
void init_audit_db();
// First 16 bytes of BLAKE3(key) as 32 hex digits; "(list)" for the empty key.
std::string audit_key_hash(std::string_view key);
// Appends one row; failures never reach the caller.
void log_op(std::string_view layer, std::string_view op, std::string_view key, std::string_view context);
// Notes whose value is a path ("/" or "~") that leads nowhere; each finding
// is also audited as "stale". Never an error: an unreadable store gives [].
std::vector<StaleMemoryEntry> scan_for_stale_paths();

}  // namespace zevo::memory
