#pragma once
// What this node knows about the parts it holds and the files it rebuilt:
// one JSON file per model in the data folder's "shards.meta" (beside
// "shards", so listings of held parts are unchanged), replaced atomically.
//
//   {"files": {"<rebuilt name>": {"inode", "mtime_ns", "sha256", "size"}},
//    "parts": {"<part file name>": {"blake3", "bytes", "source"}}}
//
// "source" is "url" for a part fetched from its own address and
// "peer <origin>" for one a peer handed over.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shards/catalog.hpp"

namespace zevo::shards {

struct PartRecord {
    std::string blake3;  // hex
    std::uint64_t bytes = 0;
    std::string source;
    bool from_peer() const { return source.starts_with("peer "); }
};

struct FileRecord {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    std::string sha256;  // hex, empty when the manifest gave none to check
};

std::optional<PartRecord> part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file);
void set_part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file,
                     const PartRecord& record);
void drop_part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file);

std::optional<FileRecord> file_record(const ShardPaths& paths, std::string_view model_id, std::string_view file_name);
void set_file_record(const ShardPaths& paths, std::string_view model_id, std::string_view file_name,
                     const FileRecord& record);
void drop_file_record(const ShardPaths& paths, std::string_view model_id, std::string_view file_name);

// A digest text as records keep it (hex in lower case; manifests may use either case).
std::string lower_hex(std::string_view hex);
// The hex text of a binary digest.
std::string digest_hex(const unsigned char* digest, std::size_t size);

// Size, modification time and inode of a file (after links), or nothing.
std::optional<FileRecord> stat_identity(const fs::path& path);

}  // namespace zevo::shards
