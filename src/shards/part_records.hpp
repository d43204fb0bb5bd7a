#pragma once
// Where the parts this node fetched came from: one JSON file per model in
// the data folder's "shards.meta" (beside "shards", so listings of held
// parts are unchanged), replaced atomically.
//
//   {"parts": {"<part file name>": {"blake3", "bytes", "source"}}}
//
// "source" is "url" for a part fetched from its own address and
// "peer <origin>" for one a peer handed over; "blake3" is the digest of the
// bytes as they came in. The record is an account for the owner, never a
// test of a part: a part is held when its file has the part's size,
// whether or not a record names it (parts copied in by hand have none).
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
};

std::optional<PartRecord> part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file);
void set_part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file,
                     const PartRecord& record);
void drop_part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file);

// A digest text as records keep it (hex in lower case; manifests may use either case).
std::string lower_hex(std::string_view hex);
// The hex text of a binary digest.
std::string digest_hex(const unsigned char* digest, std::size_t size);

}  // namespace zevo::shards
