#pragma once
// Byte-level BPE tokenizer read from a tokenizer.json file (the Qwen2 form):
// added tokens matched first (only where asked), NFC, the split pattern,
// byte-to-character mapping, merges by rank, and the byte-level decoder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace zevo::models::local_model {

class SplitRegex;

class Tokenizer {
public:
    static Result<std::shared_ptr<Tokenizer>> load_file(const std::filesystem::path& path);
    static Result<std::shared_ptr<Tokenizer>> load_json(std::string_view json_text);

    // Token ids of a text. With match_special, the added tokens found in the
    // text become their ids; without, their text is encoded as plain text.
    std::vector<std::uint32_t> encode(std::string_view text, bool match_special) const;
    // The bytes of a token (an added token's content as it stands).
    std::string token_bytes(std::uint32_t id) const;
    // The bytes of a list of ids (may end inside a UTF-8 sequence).
    std::string decode(const std::vector<std::uint32_t>& ids) const;
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    std::size_t vocab_size() const { return id_to_token_.size(); }

private:
    Tokenizer() = default;
    void encode_plain(std::string_view text, std::vector<std::uint32_t>& out) const;
    void encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const;

    struct PairHash {
        std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const {
            return (static_cast<std::size_t>(p.first) << 32) ^ p.second;
        }
    };
    struct Merge {
        std::uint32_t rank;
        std::uint32_t result;
    };

    std::unordered_map<std::string, std::uint32_t> vocab_;
    std::vector<std::string> id_to_token_;          // byte-level text or added-token content
    std::vector<bool> is_added_;
    std::vector<std::pair<std::string, std::uint32_t>> added_;  // content, id; longest first
    std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, Merge, PairHash> merges_;
    std::uint32_t byte_token_[256] = {};
    bool byte_known_[256] = {};
    std::unordered_map<std::uint32_t, std::uint8_t> char_to_byte_;  // byte-level code point → byte
    std::shared_ptr<SplitRegex> split_;
    bool nfc_ = false;

    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<std::string, std::vector<std::uint32_t>> cache_;
};

// Holds back the end of a byte stream until it forms complete UTF-8, so a
// character split across tokens is never emitted in halves.
class Utf8Stream {
public:
    // Appends bytes; returns the complete characters now available.
    std::string push(std::string_view bytes);
    // The rest at the end of the stream (invalid bytes replaced by U+FFFD).
    std::string finish();

private:
    std::string pending_;
};

}  // namespace zevo::models::local_model
