#pragma once
// The live web report: encyclopedia hits and news headlines for a query,
// the years they mention, framed with captions in the query's language.
// Blocking: call it from a task of the async runtime or the blocking pool.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zevo::web {

enum class ReportLanguage { Turkish, German, French, Spanish, English };

ReportLanguage detect_language(std::string_view text);

// Always succeeds with a report or the fixed no-data text, unless no client can be made.
Result<std::string> search_web_live(std::string_view query);

// The pieces of the report, for callers and tests that have the answers at hand.
std::vector<std::string> wiki_lines_from_json(std::string_view body);
std::vector<std::string> news_titles_from_rss(std::string_view body);
std::vector<std::string> years_in(const std::vector<std::string>& lines);  // ascending, distinct
std::string build_live_report(std::string_view query, const std::vector<std::string>& wiki_lines,
                              const std::vector<std::string>& news_titles);

inline constexpr const char* LIVE_NO_DATA =
    "[CANLI AĞ SORGUSU] Herhangi bir anlamlı arama ağ paketi çekilemedi.\r\n"
    "[TAVSİYE] Sorguyu daha spesifik terimlerle güncelleyebilirsiniz.";

}  // namespace zevo::web
