#pragma once
// The BERT tokenizer of a tokenizer.json (WordPiece): BERT normalisation
// (clean text, CJK spacing, accents stripped, lower case), split on white
// space and punctuation, longest-match-first word pieces, [CLS] … [SEP].
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace zevo::models::embedding {

class WordPiece {
public:
    static Result<std::shared_ptr<WordPiece>> load_json(std::string_view json_text);
    static Result<std::shared_ptr<WordPiece>> load_file(const std::filesystem::path& path);
    // [CLS] pieces [SEP], at most max_tokens ids in all.
    std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens = 512) const;

private:
    std::unordered_map<std::string, std::int64_t> vocab_;
    std::string prefix_ = "##";
    std::int64_t unk_ = 0, cls_ = 0, sep_ = 0;
    std::size_t max_chars_ = 100;
    bool lowercase_ = true;
    bool strip_accents_ = true;
};

}  // namespace zevo::models::embedding
