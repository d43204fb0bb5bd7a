#pragma once
// How much text the stores take from one request and give in one answer, so
// that the node's memory stays bounded whatever a client sends or has stored.
//
// Every text a store keeps from one call is at most MAX_STORED_TEXT_BYTES
// bytes (refused whole above that, nothing stored). One list built from
// stored texts holds only the items that fit in MAX_ANSWER_TEXT_BYTES bytes
// of JSON as sent (each text counted escaped, with room for its key and the
// item's punctuation), read in the list's order (newest first where the list
// is), and stops reading there.
//
// The doors (the HTTP route table and the IPC command table) apply the
// stored-text cap to every string of a request before any handler runs, so a
// route or command added later inherits it; a row names the fields it takes
// as input only (never kept), which are left to the handler's own limits.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace zevo::memory {

inline constexpr std::size_t MAX_STORED_TEXT_BYTES = 1048576;
inline constexpr std::size_t MAX_ANSWER_TEXT_BYTES = 4 * MAX_STORED_TEXT_BYTES;
// Values of one stored embedding: the dimension of the node's text-embedding
// model (models/embedding checks that the two agree).
inline constexpr std::size_t MAX_EMBEDDING_VALUES = 768;

struct NamedText {
    std::string_view name;
    std::string_view text;
};

// "{name} too large: at most 1048576 bytes" for the first text over the cap.
Status check_stored_texts(std::initializer_list<NamedText> texts);
// The same error text for one field.
std::string too_large_text(std::string_view name);
// True for an error made by check_stored_texts (a route answers it with 413).
bool is_text_too_large(std::string_view error);

// Bytes of the text as a JSON string as the node writes it, quotes included:
// '"' and '\' and \b \f \n \r \t take 2, other control characters 6 (\u00XX),
// a byte that is not part of valid UTF-8 3 (written as U+FFFD), the rest 1.
std::size_t json_text_size(std::string_view text);

// Whether a field name is in a comma-separated list of names ("a,b"); "*"
// names every field.
bool names_field(std::string_view list, std::string_view name);

// The first string of a JSON request body over the stored-text cap, as its
// error text, skipping the fields named in `input_fields`. Reads the text
// without building it (string lengths are counted decoded); a body that is
// not JSON passes (its route refuses it). A string inside an array or object
// is named by the key that holds the array or object.
std::optional<std::string> oversize_text_in_body(std::string_view body, std::string_view input_fields = {});
// The same for an already parsed value (IPC arguments), keys included.
std::optional<std::string> oversize_text_in_value(const nlohmann::json& value, std::string_view input_fields = {});

// The JSON budget of one answer.
class AnswerBudget {
public:
    // Room per text for its key, quotes, colon and comma; per item for its
    // braces and the fields that are not texts (numbers, nulls, booleans).
    static constexpr std::size_t kFieldOverhead = 32;
    static constexpr std::size_t kItemOverhead = 128;

    explicit AnswerBudget(std::size_t bytes = MAX_ANSWER_TEXT_BYTES) : left_(bytes) {}
    // Counts the texts of one more item; false (counting nothing) when they do
    // not fit: the list ends before that item.
    bool take(std::initializer_list<std::string_view> texts);
    // The same for an item whose size is already counted (cost() and json_text_size).
    bool take_bytes(std::size_t bytes);
    // What take() counts for these texts.
    static std::size_t cost(std::initializer_list<std::string_view> texts);
    std::size_t left() const { return left_; }

private:
    std::size_t left_;
};

}  // namespace zevo::memory
