#pragma once
// Plain text from an uploaded document, chosen by the file name's extension:
// PDF, spreadsheets (xlsx, xlsm, ods, xls), word-processor files (docx, odt,
// rtf, doc), web pages, and anything else as UTF-8 text. Parsers of outside
// formats run in the worker program (builder/isolated_worker.hpp); .doc goes through
// catdoc. Every reader is bounded in memory, time and text size.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::builder {

struct DocumentLimits {
    std::size_t max_text_bytes = 8u << 20;           // cut at a line end
    std::size_t max_zip_entry_bytes = 64u << 20;     // one archive member, as read (sizes declared are not trusted)
    std::size_t max_zip_total_bytes = 256u << 20;    // all members read from one archive
    std::size_t max_zip_entries = 10000;
    std::chrono::milliseconds time_limit{60'000};
};

DocumentLimits document_limits();
void set_document_limits(DocumentLimits limits);
void reset_document_limits();

// The document's text, or the reader's error text.
Result<std::string> extract_document_text(std::string_view file_name, std::string_view bytes);

// The in-process readers, run inside the worker: `kind` is "pdf", "sheet",
// "docx", "odt", "rtf" or "html"; `temp_folder` is a private folder for the
// one reader that needs a file (xls).
Result<std::string> read_document(std::string_view kind, std::string_view bytes,
                                  const std::filesystem::path& temp_folder);

// Cuts text longer than `max` at the last line end before it.
std::string cap_text(std::string text, std::size_t max);

}  // namespace zevo::builder
