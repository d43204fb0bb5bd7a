#pragma once
// Text helpers of the web-knowledge modules: full Unicode casing and white
// space through ICU, UTF-8 checks and cuts, percent-encoding variants, body
// decoding by charset and HTTP reason phrases.
#include "base/utf8.hpp"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::web {

// Unicode default (locale-independent) case mappings: "İ" lower-cases to
// "i" + U+0307 and "i" upper-cases to "I". Invalid UTF-8 is replaced first.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// Trims Unicode White_Space at both ends.
std::string trim(std::string_view utf8);
// Splits at runs of Unicode White_Space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view utf8);
// The same pieces as views into the text.
std::vector<std::string_view> split_whitespace_views(std::string_view utf8);
// Runs of Unicode White_Space become one blank; none at either end.
std::string collapse_whitespace(std::string_view utf8);
// Splits at every code point that is not alphanumeric / alphabetic; no empty pieces.
std::vector<std::string> split_words_alphanumeric(std::string_view utf8);
std::vector<std::string> split_words_alphabetic(std::string_view utf8);
// Removes leading and trailing code points that are neither letters nor digits.
std::string trim_non_alphanumeric(std::string_view utf8);
// Unicode Alphabetic; alphanumeric adds the numeric categories Nd, Nl and No.
// A negative value (an ill-formed byte) is neither.
bool is_alphabetic(int32_t code_point);
bool is_alphanumeric(int32_t code_point);
// The code points of the text for which keep() holds, in order (ill-formed
// bytes are passed to keep() as -1).
std::string keep_code_points(std::string_view utf8, bool (*keep)(int32_t code_point));
// Number of Unicode scalar values.
std::size_t char_count(std::string_view utf8);
// The first n scalar values.
std::string first_chars(std::string_view utf8, std::size_t n);
using base::is_valid_utf8;
using base::utf8_lossy;
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view utf8, std::size_t max_bytes);

// Decodes a response body to UTF-8 by the charset parameter of a Content-Type
// value (UTF-8 when none or unknown); undecodable sequences become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// Percent-encodes every byte but ASCII letters, digits and "-._~"; a blank is
// "%20", or "+" in the form encoding.
std::string percent_encode_all(std::string_view text, bool space_as_plus = false);

// "404 Not Found"; "<unknown status code>" after the code when there is no phrase.
std::string status_line(long status);

// Replaces every occurrence of `from` by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace zevo::web
