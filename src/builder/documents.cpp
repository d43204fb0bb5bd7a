/*
 * Turns the bytes of PDF, spreadsheet, word processor, RTF and HTML documents into UTF-8 text of
 * bounded size. extract_document_text picks a reader kind from the file extension; unknown
 * extensions are decoded in place, .doc goes through catdoc, and the rest is handed to a worker
 * together with the current limits. read_document runs the reader for such a kind, and each reader
 * ends in cap_text. The spreadsheet readers first fill Sheet grids, which sheets_text lays out as
 * tab-separated lines. The limits are process-wide state behind a mutex, and each call works on a
 * copy taken at its start.
 */
#include "builder/documents.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <freexl.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <pugixml.hpp>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <zip.h>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "builder/isolated_worker.hpp"
#include "web/html.hpp"

namespace zevo::builder {

namespace fs = std::filesystem;

namespace {

// These prefixes begin the messages the user sees. Being plain char pointers, they need a
// std::string on one side before another literal can be added to them.
constexpr const char* kPdfFail = "PDF metni çıkarılamadı: ";
constexpr const char* kSheetFail = "Excel açılamadı: ";
constexpr const char* kSheetEmpty = "Excel boş ya da okunamadı";
constexpr const char* kDocFail = "Belge okunamadı: ";
// Counted per Sheet, not per workbook; once it is reached, Sheet::put drops further cells without
// an error.
constexpr std::size_t kMaxSheetCells = 2'000'000;
// Grid bounds shared by the spreadsheet readers; rows and columns count from 1, so both values are
// themselves valid positions.
constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxCols = 16'384;

// Guards current_limits(). A function-local static is built on first use, so callers running
// during static initialisation still find it ready.
std::mutex& limits_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to shared state, so the caller must hold limits_mutex() for as long as it
// uses it. Empty until the first get, set or reset.
std::optional<DocumentLimits>& current_limits() {
    static std::optional<DocumentLimits> l;
    return l;
}

using R = Result<std::string>;

// ---- shared helpers ----

std::string format_number(double v) {
    // Fixed notation without an exponent, with the fewest digits that read back as the same
    // double: 3.0 gives "3" and 1e21 gives a 1 with 21 zeros. The buffer has room for the longest
    // cases, 309 digits for the largest double and 326 characters for the smallest positive one.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, r.ptr);
}

// Drops the namespace prefix, so "w:t" and "t" both give "t" and a document may bind its
// namespaces to other prefixes. The view points into the given name and lives no longer than it
// does.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Walks the tree below `root` in document order without recursion. `enter`
// returns false to skip an element's children; `leave` runs after them.
void walk(const pugi::xml_node& root, const std::function<bool(const pugi::xml_node&)>& enter,
          const std::function<void(const pugi::xml_node&)>& leave = {}) {
    // The root itself is passed to neither callback. An empty root makes the walk a no-op.
    pugi::xml_node n = root.first_child();
    while (n) {
        // An element that is refused or has no children falls through to the loop below, so leave
        // also runs for elements whose children were skipped.
        if (enter(n) && n.first_child()) {
            n = n.first_child();
            continue;
        }
        // Climbs until some ancestor has a next sibling. Each turn first closes the current node,
        // so a parent gets its leave after its last child.
        for (;;) {
            if (leave) leave(n);
            if (n.next_sibling()) {
                n = n.next_sibling();
                break;
            }
            n = n.parent();
            // Stopping at root keeps a walk started on an inner element from running on into that
            // element's siblings, which node_text relies on.
            if (!n || n == root) return;
        }
    }
}

// The tree is built in the caller's doc, and the returned pointer is that same object. The parse
// flag keeps white space that is an element's sole content, such as a text run holding one space,
// while indentation between elements is dropped. load_buffer copies the input, so callers may
// clear their string afterwards.
Result<pugi::xml_document*> parse_xml(pugi::xml_document& doc, const std::string& data, const std::string& what) {
    const auto r = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!r) return Result<pugi::xml_document*>::fail(what + ": " + r.description());
    return &doc;
}

// ---- zip archives with running caps ----

// libzip is opened on first use instead of being linked: it loads libcrypto,
// whose start-up symbol binding would cost every worker job about a
// millisecond, while most jobs (PDF, WebAssembly, web pages) open no archive.
#define ZEVO_ZIP_FUNCTIONS(X)                                                                                     \
    X(zip_error_init) X(zip_error_fini) X(zip_error_strerror) X(zip_source_buffer_create) X(zip_source_free)    \
    X(zip_open_from_source) X(zip_get_num_entries) X(zip_discard) X(zip_name_locate) X(zip_fopen_index)         \
    X(zip_strerror) X(zip_fread) X(zip_file_strerror) X(zip_fclose)

// One function pointer per listed libzip call. decltype takes the type from zip.h without using
// the symbol, so the signatures stay checked while nothing has to be linked.
struct ZipLib {
#define ZEVO_ZIP_MEMBER(name) decltype(&::name) name = nullptr;
    ZEVO_ZIP_FUNCTIONS(ZEVO_ZIP_MEMBER)
#undef ZEVO_ZIP_MEMBER
};

Result<const ZipLib*> load_zip_lib() {
    using LR = Result<const ZipLib*>;
    // The handle is not closed, because the pointers resolved below must stay valid for the rest
    // of the process. RTLD_LOCAL keeps the library's symbols out of the global scope.
    void* handle = ::dlopen(ZEVO_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return LR::fail(std::string("libzip yüklenemedi (") + ::dlerror() + ")");
    static ZipLib lib;
// Looks the symbol up under its own spelled-out name and leaves load_zip_lib at the first one that
// is missing, naming it in the error.
#define ZEVO_ZIP_RESOLVE(name)                                                          \
    lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));               \
    if (!lib.name) return LR::fail("libzip yüklenemedi (" #name " bulunamadı)");
    ZEVO_ZIP_FUNCTIONS(ZEVO_ZIP_RESOLVE)
#undef ZEVO_ZIP_RESOLVE
    return &lib;
}

Result<const ZipLib*> zip_lib() {
    // Initialised once, with concurrent first callers waiting for it. A failure is kept as well,
    // so later calls get the same error without another attempt to load.
    static const Result<const ZipLib*> lib = load_zip_lib();
    return lib;
}

// Read access to an archive held in memory. The archive reads straight from the caller's bytes, so
// those must outlive the object.
class Zip {
public:
    static Result<std::unique_ptr<Zip>> open(std::string_view bytes, const DocumentLimits& limits) {
        using ZR = Result<std::unique_ptr<Zip>>;
        auto loaded = zip_lib();
        if (!loaded) return ZR::fail(loaded.error());
        const ZipLib& zl = *loaded.value();
        zip_error_t err;
        zl.zip_error_init(&err);
        // The 0 tells libzip not to free the buffer, which stays the caller's.
        zip_source_t* src = zl.zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
        if (!src) return ZR::fail(zl.zip_error_strerror(&err));
        zip_t* z = zl.zip_open_from_source(src, ZIP_RDONLY, &err);
        if (!z) {
            std::string why = zl.zip_error_strerror(&err);
            // libzip takes over the source only when opening succeeds, so on this path it is
            // released here. The message was copied out first because it belongs to the error
            // object.
            zl.zip_source_free(src);
            zl.zip_error_fini(&err);
            return ZR::fail("zip arşivi değil (" + why + ")");
        }
        // From here on the object owns the archive, so the early return below discards it too.
        auto out = std::unique_ptr<Zip>(new Zip(zl, z, limits));
        const zip_int64_t n = zl.zip_get_num_entries(z, 0);
        // The negative error value is tested before the cast, which would turn it into a huge
        // count.
        if (n < 0 || static_cast<std::uint64_t>(n) > limits.max_zip_entries)
            return ZR::fail(fmt::format("arşivde {} girdi var, en fazla {}", n, limits.max_zip_entries));
        return out;
    }
    // Discarding closes the archive without writing anything back.
    ~Zip() { zl_.zip_discard(z_); }

    bool has(const std::string& name) const { return zl_.zip_name_locate(z_, name.c_str(), 0) >= 0; }

    // The member's bytes, read with the caps whatever its header declares.
    R read(const std::string& name) {
        // Fails on a missing member, a read error or a broken cap; the bytes gathered so far are
        // then dropped. Callers for which a member is optional ask has() first or ignore the
        // failure.
        const zip_int64_t index = zl_.zip_name_locate(z_, name.c_str(), 0);
        if (index < 0) return R::fail(name + " yok");
        zip_file_t* f = zl_.zip_fopen_index(z_, static_cast<zip_uint64_t>(index), 0);
        if (!f) return R::fail(name + ": " + zl_.zip_strerror(z_));
        std::string data;
        char buf[1 << 16];
        for (;;) {
            const zip_int64_t n = zl_.zip_fread(f, buf, sizeof buf);
            if (n < 0) {
                std::string why = zl_.zip_file_strerror(f);
                zl_.zip_fclose(f);
                return R::fail(name + ": " + why);
            }
            if (n == 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            // Counts across every read on this archive, including a member read twice. Once the
            // total is over its cap it stays there, so later reads of non-empty members fail as
            // well.
            total_ += static_cast<std::size_t>(n);
            // Checked after each chunk of at most 65536 bytes, so memory goes past the cap by no
            // more than one chunk before the read stops.
            if (data.size() > limits_.max_zip_entry_bytes) {
                zl_.zip_fclose(f);
                return R::fail(fmt::format("{} {} bayt sınırını aşıyor", name, limits_.max_zip_entry_bytes));
            }
            if (total_ > limits_.max_zip_total_bytes) {
                zl_.zip_fclose(f);
                return R::fail(fmt::format("arşivden okunan {} bayt sınırı aşıldı", limits_.max_zip_total_bytes));
            }
        }
        zl_.zip_fclose(f);
        return data;
    }

private:
    Zip(const ZipLib& zl, zip_t* z, const DocumentLimits& limits) : zl_(zl), z_(z), limits_(limits) {}
    // Refers to the static table in load_zip_lib, which outlives every archive.
    const ZipLib& zl_;
    zip_t* z_;
    DocumentLimits limits_;
    std::size_t total_ = 0;
};

// ---- spreadsheets ----

struct Sheet {
    std::string name;
    // Ordered maps, because append_sheet relies on ascending rows and columns and on the first and
    // last keys being the extremes.
    std::map<std::uint32_t, std::map<std::uint32_t, std::string>> cells;  // row -> column -> text
    std::size_t count = 0;
    void put(std::uint32_t row, std::uint32_t col, std::string text) {
        // Empty text is not stored, so a blank cell and an absent one look the same. It also means
        // that a row present in the map has at least one cell, which append_sheet needs when it
        // takes the first and last column of each row.
        if (text.empty() || count >= kMaxSheetCells) return;
        auto& slot = cells[row][col];
        // Writing to a filled cell replaces its text without counting it again.
        if (slot.empty()) ++count;
        slot = std::move(text);
    }
};

// Appends the sheet's block; false once the text reached its cap.
bool append_sheet(std::string& out, const Sheet& sheet, std::size_t cap) {
    out += "# Sayfa: " + sheet.name + "\n";
    if (!sheet.cells.empty()) {
        // Finds the columns in use over the whole sheet, so that every line gets the same number
        // of tabs. With B2 = a, D2 = b and C4 = c the range is 2 to 4: row 2 is a, two tabs, b;
        // row 3 is two tabs; row 4 is tab, c, tab.
        std::uint32_t min_col = UINT32_MAX, max_col = 0;
        for (const auto& [row, cols] : sheet.cells) {
            min_col = std::min(min_col, cols.begin()->first);
            max_col = std::max(max_col, cols.rbegin()->first);
        }
        const std::uint32_t first = sheet.cells.begin()->first, last = sheet.cells.rbegin()->first;
        for (std::uint64_t row = first; row <= last; ++row) {
            const auto it = sheet.cells.find(static_cast<std::uint32_t>(row));
            if (it == sheet.cells.end()) {
                // A row without cells inside the used range still gets its line, which keeps the
                // distance between rows visible.
                out.append(max_col - min_col, '\t');
            } else {
                std::uint32_t col = min_col;
                for (const auto& [c, text] : it->second) {
                    // col is the column of the last cell written, so the difference is the number
                    // of tabs to the next one. It is zero for a cell in min_col.
                    out.append(c - col, '\t');
                    out += text;
                    col = c;
                }
                out.append(max_col - col, '\t');
            }
            out += '\n';
            // Tested per row because the gap rows are produced here rather than stored: two cells
            // a million rows apart would otherwise write a million lines.
            if (out.size() > cap) return false;
        }
    }
    out += '\n';
    return out.size() <= cap;
}

// Joins the sheets in order until one of them reaches the cap, then trims the overshoot with
// cap_text.
R sheets_text(const std::vector<Sheet>& sheets, std::size_t cap) {
    std::string out;
    for (const auto& s : sheets)
        if (!append_sheet(out, s, cap)) break;
    out = cap_text(std::move(out), cap);
    // A sheet without cells still contributes its header line, so this mainly catches a workbook
    // from which no sheet could be read.
    if (out.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return R::fail(kSheetEmpty);
    return out;
}

// "AB12" -> column 27, row 12 (both from 1).
bool parse_cell_ref(std::string_view ref, std::uint32_t* col, std::uint32_t* row) {
    // Letters are read in base 26 with A as 1: "AB" gives 1 * 26 + 2 = 28, and "XFD" gives 24 *
    // 676 + 6 * 26 + 4 = 16384, which is exactly kMaxCols. The outputs are written only on
    // success, so a caller's position survives a bad reference.
    std::uint64_t c = 0, r = 0;
    std::size_t i = 0;
    for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) c = c * 26 + std::uint64_t(ref[i] - 'A' + 1);
    // Needs at least one letter followed by at least one more character. Lower-case letters and
    // "$" signs do not count as letters here, so such references are refused.
    if (i == 0 || i == ref.size() || c > kMaxCols) return false;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return false;
        r = r * 10 + std::uint64_t(ref[i] - '0');
        // Checked digit by digit, so a long run of digits ends here before r could overflow.
        if (r > kMaxRows) return false;
    }
    if (r == 0) return false;
    *col = static_cast<std::uint32_t>(c);
    *row = static_cast<std::uint32_t>(r);
    return true;
}

// All text below a node, leaving out phonetic runs.
std::string node_text(const pugi::xml_node& node) {
    std::string out;
    // Joins the text of all runs, so a string split into several formatted pieces comes back
    // whole.
    walk(node, [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
        return local_name(n.name()) != "rPh";
    });
    return out;
}

// Turns a relationship target into a member name. "worksheets/sheet1.xml" is relative to the
// workbook's folder and becomes "xl/worksheets/sheet1.xml"; "/xl/worksheets/sheet1.xml" is
// absolute and only loses its slash.
std::string xlsx_target(std::string target) {
    if (target.starts_with("/")) return target.substr(1);
    return "xl/" + target;
}

// Works in three steps: relationship ids to members, the shared string table, then the sheets in
// workbook order. A missing or broken workbook part fails the whole read.
R read_xlsx(Zip& zip, const DocumentLimits& limits) {
    pugi::xml_document wb_doc, rels_doc, sst_doc;
    auto wb = zip.read("xl/workbook.xml");
    if (!wb) return R::fail(kSheetFail + wb.error());
    if (auto p = parse_xml(wb_doc, wb.value(), "xl/workbook.xml"); !p) return R::fail(kSheetFail + p.error());
    std::map<std::string, std::string> targets;
    // A failure here is tolerated: the map stays empty, no sheet finds its member, and the result
    // is the "empty" error from sheets_text.
    if (auto rels = zip.read("xl/_rels/workbook.xml.rels")) {
        if (parse_xml(rels_doc, rels.value(), "rels"))
            walk(rels_doc, [&](const pugi::xml_node& n) {
                if (local_name(n.name()) == "Relationship")
                    targets[n.attribute("Id").value()] = xlsx_target(n.attribute("Target").value());
                return true;
            });
    }
    std::vector<std::string> shared;
    // The table is optional, as a workbook without text cells may lack it. If it is present it has
    // to be readable, since cells refer to it by number.
    if (zip.has("xl/sharedStrings.xml")) {
        auto sst = zip.read("xl/sharedStrings.xml");
        if (!sst) return R::fail(kSheetFail + sst.error());
        if (auto p = parse_xml(sst_doc, sst.value(), "xl/sharedStrings.xml"); !p) return R::fail(kSheetFail + p.error());
        walk(sst_doc, [&](const pugi::xml_node& n) {
            if (local_name(n.name()) != "si") return true;
            // Cells refer to entries by position, so an empty entry is pushed too; leaving it out
            // would shift every later string.
            shared.push_back(node_text(n));
            return false;
        });
    }
    std::vector<std::pair<std::string, std::string>> order;  // name, member
    walk(wb_doc, [&](const pugi::xml_node& n) {
        if (local_name(n.name()) != "sheet") return true;
        std::string rid;
        // Matches the id attribute under any prefix. The sheet's "sheetId" is a different local
        // name and is not picked up.
        for (auto a = n.first_attribute(); a; a = a.next_attribute())
            if (local_name(a.name()) == "id") rid = a.value();
        const auto t = targets.find(rid);
        order.emplace_back(n.attribute("name").value(), t == targets.end() ? "" : t->second);
        return false;
    });
    std::vector<Sheet> sheets;
    for (const auto& [name, member] : order) {
        if (member.empty() || !zip.has(member)) continue;  // an unreadable sheet is left out
        auto xml = zip.read(member);
        // A member that cannot be read, for instance because it breaks a size cap, fails the
        // document, while one that is not well-formed XML just loses that sheet.
        if (!xml) return R::fail(kSheetFail + xml.error());
        pugi::xml_document doc;
        if (!parse_xml(doc, xml.value(), member)) continue;
        xml.value().clear();
        Sheet sheet{name, {}, 0};
        // The current position, carried from element to element because both the row number and
        // the cell reference are optional in the file.
        std::uint32_t row = 0, col = 0;
        walk(
            doc,
            [&](const pugi::xml_node& n) {
                const auto ln = local_name(n.name());
                if (ln == "row") {
                    const unsigned r = n.attribute("r").as_uint(0);
                    // A row without a usable number follows the previous one. The column restarts
                    // at 0 so that the first cell without a reference lands in column 1.
                    row = (r >= 1 && r <= kMaxRows) ? r : row + 1;
                    col = 0;
                    return true;
                }
                if (ln != "c") return true;
                std::uint32_t c = 0, r = 0;
                // A cell's own reference wins over the running position: cells marked A1,
                // unmarked, E1 land in columns 1, 2 and 5.
                if (parse_cell_ref(n.attribute("r").value(), &c, &r)) {
                    col = c;
                    row = r;
                } else {
                    ++col;
                }
                const std::string_view type = n.attribute("t").value();
                pugi::xml_node v;
                // Takes the stored value and leaves the formula element alone, so a formula cell
                // yields its last saved result.
                for (auto ch = n.first_child(); ch; ch = ch.next_sibling())
                    if (local_name(ch.name()) == "v") v = ch;
                std::string text;
                const std::string raw = v ? node_text(v) : "";
                if (type == "s") {
                    char* end = nullptr;
                    const unsigned long idx = std::strtoul(raw.c_str(), &end, 10);
                    // The index must be a whole number inside the table. Otherwise the text stays
                    // empty and put drops the cell.
                    if (!raw.empty() && *end == '\0' && idx < shared.size()) text = shared[idx];
                } else if (type == "inlineStr") {
                    for (auto ch = n.first_child(); ch; ch = ch.next_sibling())
                        if (local_name(ch.name()) == "is") text = node_text(ch);
                } else if (type == "b") {
                    text = raw.empty() ? "" : (raw == "0" ? "false" : "true");
                } else if (type == "str" || type == "e" || type == "d") {
                    text = raw;
                } else if (!raw.empty()) {
                    // Numbers are normalised, so "1.5E-3" becomes "0.0015"; what does not parse
                    // completely is kept as written. Cell styles are not read, so a date stored as
                    // a serial number comes out as that number.
                    char* end = nullptr;
                    const double d = std::strtod(raw.c_str(), &end);
                    text = (*end == '\0') ? format_number(d) : raw;
                }
                if (row >= 1 && col >= 1 && col <= kMaxCols) sheet.put(row, col, std::move(text));
                // The cell's children were handled above, so the walk need not enter them.
                return false;
            });
        sheets.push_back(std::move(sheet));
    }
    return sheets_text(sheets, limits.max_text_bytes);
}

// The text of one paragraph, including nested spans. ODF writes repeated spaces, tabs and line
// breaks as elements, which become characters again here; comments and footnotes inside the
// paragraph are left out.
std::string odf_paragraph_text(const pugi::xml_node& p) {
    std::string out;
    walk(p, [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
            out += n.value();
            return false;
        }
        const auto ln = local_name(n.name());
        // The count defaults to 1 and is held to 1000, so a tiny element cannot ask for gigabytes
        // of spaces.
        if (ln == "s") out.append(std::min<unsigned>(n.attribute("text:c").as_uint(1), 1000), ' ');
        else if (ln == "tab") out += '\t';
        else if (ln == "line-break") out += '\n';
        else if (ln == "annotation" || ln == "note") return false;
        return true;
    });
    return out;
}

// Covers each table met outside another table as one sheet. Cell positions are not stored in this
// format; they follow from counting rows and cells together with their repeat counts.
R read_ods(Zip& zip, const DocumentLimits& limits) {
    auto xml = zip.read("content.xml");
    if (!xml) return R::fail(kSheetFail + xml.error());
    pugi::xml_document doc;
    if (auto p = parse_xml(doc, xml.value(), "content.xml"); !p) return R::fail(kSheetFail + p.error());
    xml.value().clear();
    std::vector<Sheet> sheets;
    walk(doc, [&](const pugi::xml_node& table) {
        if (local_name(table.name()) != "table") return true;
        Sheet sheet{table.attribute("table:name").value(), {}, 0};
        // Counts from 0 in 64 bits: repeat counts go up to about four thousand million each, and
        // their sums must not wrap.
        std::uint64_t row = 0;
        walk(table, [&](const pugi::xml_node& n) {
            const auto ln = local_name(n.name());
            if (ln == "table") return false;  // a table inside a cell is not a sheet of its own
            // Returning true here lets the walk pass through row groups and header rows to the
            // rows inside them.
            if (ln != "table-row") return true;
            // A repeat count of 0 is treated as 1, so each row element moves the position on.
            const std::uint64_t rows = std::max(1u, n.attribute("table:number-rows-repeated").as_uint(1));
            std::uint64_t col = 0;
            for (auto cell = n.first_child(); cell; cell = cell.next_sibling()) {
                const auto cn = local_name(cell.name());
                // Covered cells lie under a merged neighbour but still take up a column, so
                // skipping them would shift the rest of the row to the left.
                if (cn != "table-cell" && cn != "covered-table-cell") continue;
                const std::uint64_t cols = std::max(1u, cell.attribute("table:number-columns-repeated").as_uint(1));
                const std::string_view type = cell.attribute("office:value-type").value();
                std::string text;
                if (type == "float" || type == "percentage" || type == "currency") {
                    // Uses the stored value instead of the displayed text, so a cell shown as 50%
                    // gives "0.5".
                    text = format_number(cell.attribute("office:value").as_double());
                } else if (type == "boolean") {
                    text = cell.attribute("office:boolean-value").as_bool() ? "true" : "false";
                } else {
                    // Strings, dates, times and untyped cells use their displayed paragraphs, one
                    // line each.
                    for (auto p = cell.first_child(); p; p = p.next_sibling()) {
                        if (local_name(p.name()) != "p") continue;
                        if (!text.empty()) text += '\n';
                        text += odf_paragraph_text(p);
                    }
                }
                // Blank cells skip the loops but still advance the position below. Files often end
                // in one blank row repeated many times, and this keeps that cheap.
                if (!text.empty()) {
                    // Writes the text to each repeated position within the grid and the cell cap.
                    // With row = 4, col = 1, two rows and three columns it fills rows 5 and 6,
                    // columns 2 to 4.
                    for (std::uint64_t r = 0; r < rows && row + r < kMaxRows && sheet.count < kMaxSheetCells; ++r)
                        for (std::uint64_t c = 0; c < cols && col + c < kMaxCols && sheet.count < kMaxSheetCells; ++c)
                            sheet.put(static_cast<std::uint32_t>(row + r + 1), static_cast<std::uint32_t>(col + c + 1),
                                      text);
                }
                col += cols;
            }
            row += rows;
            return false;
        });
        sheets.push_back(std::move(sheet));
        // Keeps the outer walk out of this table, which the inner walk has already read.
        return false;
    });
    return sheets_text(sheets, limits.max_text_bytes);
}

// A private file for the one reader that needs a path; removed on every path out.
class TempFile {
public:
    static Result<std::unique_ptr<TempFile>> create(const fs::path& folder, std::string_view bytes) {
        using TR = Result<std::unique_ptr<TempFile>>;
        // One generator per thread, so concurrent calls need no lock.
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        const fs::path path = folder / fmt::format("doc-{:016x}{:016x}.xls", rng(), rng());
        // O_EXCL makes an existing name an error instead of overwriting it, O_NOFOLLOW refuses a
        // symbolic link, and mode 0600 limits access to the owner.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return TR::fail(base::os_error_code_text(errno));
        // The object is made before the first write, so a failed write also removes the partial
        // file.
        auto out = std::unique_ptr<TempFile>(new TempFile(path));
        // write may take fewer bytes than asked, so the loop continues from what was accepted; an
        // interrupted call is simply repeated.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved first because close may overwrite errno.
                const int err = errno;
                ::close(fd);
                return TR::fail(base::os_error_code_text(err));
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return out;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const fs::path& path() const { return path_; }

private:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

R read_xls(std::string_view bytes, const fs::path& temp_folder, const DocumentLimits& limits) {
    auto file = TempFile::create(temp_folder, bytes);
    if (!file) return R::fail(kSheetFail + file.error());
    const void* h = nullptr;
    if (const int rc = freexl_open(file.value()->path().c_str(), &h); rc != FREEXL_OK)
        return R::fail(fmt::format("{}freexl hata {}", kSheetFail, rc));
    // Declared after file, so it is destroyed earlier: the workbook is closed before its temporary
    // file is unlinked.
    std::unique_ptr<const void, int (*)(const void*)> closer(h, freexl_close);
    unsigned count = 0;
    if (freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) return R::fail(kSheetEmpty);
    std::vector<Sheet> sheets;
    // The sheet index is passed to freexl as an unsigned short, so counting stops before the cast
    // could wrap.
    for (unsigned i = 0; i < count && i <= USHRT_MAX; ++i) {
        const char* name = nullptr;
        unsigned rows = 0;
        unsigned short cols = 0;
        // A sheet that cannot be named, selected or measured is left out and the others are still
        // read.
        if (freexl_get_worksheet_name(h, static_cast<unsigned short>(i), &name) != FREEXL_OK ||
            freexl_select_active_worksheet(h, static_cast<unsigned short>(i)) != FREEXL_OK ||
            freexl_worksheet_dimensions(h, &rows, &cols) != FREEXL_OK)
            continue;
        Sheet sheet{name ? name : "", {}, 0};
        for (unsigned r = 0; r < rows && r < kMaxRows && sheet.count < kMaxSheetCells; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue v;
                if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) continue;
                std::string text;
                switch (v.type) {
                    case FREEXL_CELL_INT: text = std::to_string(v.value.int_value); break;
                    case FREEXL_CELL_DOUBLE: text = format_number(v.value.double_value); break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    // freexl hands out dates and times as ready-made text, so these types share
                    // the string branch.
                    case FREEXL_CELL_TIME: text = v.value.text_value ? v.value.text_value : ""; break;
                    // Empty cells and other types leave the text empty, and put ignores them.
                    default: break;
                }
                // freexl counts from 0, the Sheet grid from 1.
                sheet.put(r + 1, c + 1u, std::move(text));
            }
        }
        sheets.push_back(std::move(sheet));
    }
    return sheets_text(sheets, limits.max_text_bytes);
}

// substr clips at the end, so data shorter than the signature compares unequal instead of
// throwing.
bool starts_with_bytes(std::string_view data, std::string_view magic) { return data.substr(0, magic.size()) == magic; }

// Goes by content, not by extension: an .xlsx saved under the name .xls is still read as xlsx.
R read_spreadsheet(std::string_view bytes, const fs::path& temp_folder, const DocumentLimits& limits) {
    if (starts_with_bytes(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return read_xls(bytes, temp_folder, limits);
    if (!starts_with_bytes(bytes, "PK")) return R::fail(std::string(kSheetFail) + "tanınmayan dosya biçimi");
    auto zip = Zip::open(bytes, limits);
    if (!zip) return R::fail(kSheetFail + zip.error());
    Zip& z = *zip.value();
    // The members present decide the format, as these spreadsheet formats are all zip archives. A
    // zip with none of the expected members ends in the "unknown format" error.
    if (z.has("xl/workbook.xml")) return read_xlsx(z, limits);
    if (z.has("xl/workbook.bin")) return R::fail(std::string(kSheetFail) + "xlsb desteklenmiyor");
    if (z.has("mimetype")) {
        auto mime = z.read("mimetype");
        // A prefix test, so the template variant of the type, which only adds a suffix, is
        // accepted too.
        if (mime && mime.value().starts_with("application/vnd.oasis.opendocument.spreadsheet"))
            return read_ods(z, limits);
    }
    return R::fail(std::string(kSheetFail) + "tanınmayan dosya biçimi");
}

// ---- word processor files ----

R read_docx(std::string_view bytes, const DocumentLimits& limits) {
    auto zip = Zip::open(bytes, limits);
    if (!zip) return R::fail(kDocFail + zip.error());
    auto xml = zip.value()->read("word/document.xml");
    if (!xml) return R::fail(kDocFail + xml.error());
    pugi::xml_document doc;
    if (auto p = parse_xml(doc, xml.value(), "word/document.xml"); !p) return R::fail(kDocFail + p.error());
    xml.value().clear();
    std::string out;
    walk(
        doc,
        [&](const pugi::xml_node& n) {
            const auto ln = local_name(n.name());
            if (ln == "t") out += node_text(n);
            else if (ln == "tab") out += '\t';
            else if (ln == "br" || ln == "cr") out += '\n';
            // Once the output is over the cap no further element is entered, which ends the work
            // quickly; cap_text then trims the excess.
            return ln != "t" && ln != "instrText" && ln != "delText" && out.size() <= limits.max_text_bytes;
        },
        [&](const pugi::xml_node& n) {
            // Added when a paragraph closes, after its text. An empty paragraph therefore gives a
            // blank line, and each paragraph in a table cell gets a line of its own.
            if (local_name(n.name()) == "p") out += '\n';
        });
    return cap_text(std::move(out), limits.max_text_bytes);
}

R read_odt(std::string_view bytes, const DocumentLimits& limits) {
    auto zip = Zip::open(bytes, limits);
    if (!zip) return R::fail(kDocFail + zip.error());
    auto xml = zip.value()->read("content.xml");
    if (!xml) return R::fail(kDocFail + xml.error());
    pugi::xml_document doc;
    if (auto p = parse_xml(doc, xml.value(), "content.xml"); !p) return R::fail(kDocFail + p.error());
    xml.value().clear();
    std::string out;
    walk(doc, [&](const pugi::xml_node& n) {
        const auto ln = local_name(n.name());
        // Paragraphs and headings are taken whole by odf_paragraph_text. Returning false keeps
        // paragraphs nested in them from being written a second time.
        if (ln == "p" || ln == "h") {
            out += odf_paragraph_text(n);
            out += '\n';
            return false;
        }
        return out.size() <= limits.max_text_bytes;
    });
    return cap_text(std::move(out), limits.max_text_bytes);
}

// ---- RTF ----

class RtfReader {
public:
    explicit RtfReader(std::size_t cap) : cap_(cap) {}
    ~RtfReader() {
        if (conv_) ucnv_close(conv_);
    }

    R read(std::string_view in) {
        if (!in.starts_with("{\\rtf")) return R::fail(std::string(kDocFail) + "RTF başlığı yok");
        // The code page in force until the document names its own with ansicpg.
        set_codepage(1252);
        std::vector<State> stack;
        State st;
        std::size_t i = 0;
        while (i < in.size() && out_.size() <= cap_) {
            const char c = in[i];
            if (c == '{') {
                flush();
                // A group inherits the state around it and its changes end with it: the copy saved
                // here comes back at the closing brace. So a skipped group also skips the groups
                // inside it.
                stack.push_back(st);
                st.destination_checked = false;
                ++i;
            } else if (c == '}') {
                flush();
                // A closing brace without an open group ends the reading; the text found so far is
                // kept.
                if (stack.empty()) break;
                st = stack.back();
                stack.pop_back();
                ++i;
            } else if (c == '\\') {
                i = control(in, i + 1, st);
            } else if (c == '\r' || c == '\n') {
                ++i;
            } else {
                st.destination_checked = true;
                // Characters after a Unicode escape are its fallback for older readers and would
                // double the text, so the counter uses them up first.
                if (st.skip_chars > 0) {
                    --st.skip_chars;
                } else if (!st.skip) {
                    pending_.push_back(c);
                }
                ++i;
            }
        }
        flush();
        return cap_text(std::move(out_), cap_);
    }

private:
    struct State {
        bool skip = false;
        // How many fallback characters follow each Unicode escape; 1 until a uc word says
        // otherwise.
        int uc = 1;
        int skip_chars = 0;               // fallback characters still to drop after \uN
        bool destination_checked = false;  // the group's first control word was seen
    };

    // Tries the names in turn: 1254 is found as windows-1254, while 437 is tried as cp437 if ICU
    // does not know windows-437. An unknown page falls back to windows-1252. If none opens, conv_
    // stays null and flush decodes the bytes as UTF-8. Pending bytes have to be flushed before the
    // call.
    void set_codepage(int cp) {
        if (conv_) ucnv_close(conv_);
        conv_ = nullptr;
        for (const std::string& name : {fmt::format("windows-{}", cp), fmt::format("cp{}", cp), std::string("windows-1252")}) {
            UErrorCode err = U_ZERO_ERROR;
            conv_ = ucnv_open(name.c_str(), &err);
            if (U_SUCCESS(err) && conv_) return;
            conv_ = nullptr;
        }
    }

    // Code-page bytes collected so far become UTF-8 text.
    void flush() {
        if (pending_.empty()) return;
        if (conv_) {
            // The bytes are converted as one run, so a double-byte character written as two hex
            // escapes is seen whole.
            icu::UnicodeString u(pending_.data(), static_cast<int32_t>(pending_.size()), conv_, status_);
            // ICU calls do nothing when given a status that already holds a failure, so an
            // uncleared error would silence every later flush.
            if (U_FAILURE(status_)) status_ = U_ZERO_ERROR;
            u.toUTF8String(out_);
        } else {
            out_ += base::utf8_lossy(pending_);
        }
        pending_.clear();
    }

    void emit(std::string_view text, const State& st) {
        if (st.skip) return;
        // Earlier bytes still wait in pending_ and have to be written first to keep the text in
        // order.
        flush();
        out_ += text;
    }

    void emit_code_point(std::uint32_t cp, const State& st) {
        if (st.skip) return;
        flush();
        icu::UnicodeString u(static_cast<UChar32>(cp));
        u.toUTF8String(out_);
    }

    // Groups that hold tables, metadata, pictures, page headers, notes or field codes instead of
    // body text. The match is exact and case-sensitive.
    static bool is_destination(std::string_view w) {
        static const char* const kSkip[] = {
            "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "headerl", "headerr", "headerf",
            "footer", "footerl", "footerr", "footerf", "listtable", "listoverridetable", "rsidtbl", "generator",
            "themedata", "colorschememapping", "datastore", "latentstyles", "xmlnstbl", "filetbl", "revtbl",
            "fldinst", "bkmkstart", "bkmkend", "footnote", "annotation", "atnid", "atnauthor", "objdata", "nonshppict",
            "shppict", "private", "pgdsctbl", "mmathPr", "wgrffmtfilter", "xmlopen", "xmlclose", "userprops"};
        for (const char* s : kSkip)
            if (w == s) return true;
        return false;
    }

    // Handles one control sequence. i is the index just after the backslash, and the result is the
    // index of the next unread character, which may be the end of the input.
    std::size_t control(std::string_view in, std::size_t i, State& st) {
        if (i >= in.size()) return i;
        const char c = in[i];
        // Whether this is the first thing in its group. A destination name counts only there, so
        // the same word later in a group does not hide the text.
        const bool first = !st.destination_checked;
        st.destination_checked = true;
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            switch (c) {
                case '\'': {
                    if (i + 2 < in.size() + 0 && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
                        const int v = std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16);
                        // A hex escape counts as a single fallback character although it takes
                        // four characters in the file.
                        if (st.skip_chars > 0) --st.skip_chars;
                        else if (!st.skip) pending_.push_back(static_cast<char>(v));
                        // Passes the quote and both digits. Under code page 1254 the digits fe
                        // give byte 0xFE, which flush turns into "ş".
                        return i + 3;
                    }
                    return i + 1;
                }
                // Marks a destination that readers may ignore if they do not know it. The whole
                // group is skipped, whatever word follows.
                case '*': st.skip = true; return i + 1;
                case '~': emit("\u00A0", st); return i + 1;
                case '_': emit("\u2011", st); return i + 1;
                case '-': return i + 1;
                // Escaped backslashes and braces are ordinary text and go through pending_ like
                // other bytes.
                case '\\': case '{': case '}':
                    if (st.skip_chars > 0) --st.skip_chars;
                    else if (!st.skip) pending_.push_back(c);
                    return i + 1;
                case '\n': case '\r': emit("\n", st); return i + 1;
                default: return i + 1;
            }
        }
        std::size_t j = i;
        while (j < in.size() && std::isalpha(static_cast<unsigned char>(in[j])) && j - i < 32) ++j;
        const std::string word(in.substr(i, j - i));
        bool has_num = false;
        long long num = 0;
        bool neg = false;
        // A control word may carry a signed number. Ten digits at most are read, which a long long
        // holds without overflow.
        if (j < in.size() && in[j] == '-') {
            neg = true;
            ++j;
        }
        std::size_t digits = 0;
        while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j])) && digits < 10) {
            num = num * 10 + (in[j] - '0');
            ++j;
            ++digits;
            has_num = true;
        }
        if (neg) num = -num;
        // One space after a control word ends it and is not text; a second space is kept.
        if (j < in.size() && in[j] == ' ') ++j;

        // Stays set until the group's closing brace restores the outer state.
        if (first && is_destination(word)) st.skip = true;
        // The next num bytes are raw data that may contain braces and backslashes, so they are
        // jumped over unread, at most to the end of the input.
        if (word == "bin" && has_num && num > 0) return std::min(in.size(), j + static_cast<std::size_t>(num));
        if (word == "ansicpg" && has_num) {
            // Bytes read so far belong to the old code page and must be converted before the
            // switch.
            flush();
            set_codepage(static_cast<int>(num));
        } else if (word == "uc" && has_num) {
            // Kept within 0 to 10, so a wrong count cannot swallow a long stretch of text.
            st.uc = static_cast<int>(std::max(0LL, std::min(num, 10LL)));
        } else if (word == "u" && has_num) {
            // RTF writes these numbers as signed 16-bit values, so -10179 stands for 55357, which
            // is 0xD83D.
            long long cp = num < 0 ? num + 65536 : num;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // Characters above U+FFFF come as two escapes. The first half is only remembered:
                // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                high_surrogate_ = static_cast<std::uint32_t>(cp);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF && high_surrogate_) {
                emit_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (static_cast<std::uint32_t>(cp) - 0xDC00), st);
                high_surrogate_ = 0;
            } else if (cp >= 0 && cp <= 0x10FFFF) {
                emit_code_point(static_cast<std::uint32_t>(cp), st);
            }
            // Also set after a first surrogate half, since each escape carries its own fallback
            // characters.
            st.skip_chars = st.uc;
        } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
            emit("\n", st);
        } else if (word == "tab" || word == "cell") {
            emit("\t", st);
        } else if (word == "emdash") {
            emit("\u2014", st);
        } else if (word == "endash") {
            emit("\u2013", st);
        } else if (word == "lquote") {
            emit("\u2018", st);
        } else if (word == "rquote") {
            emit("\u2019", st);
        } else if (word == "ldblquote") {
            emit("\u201C", st);
        } else if (word == "rdblquote") {
            emit("\u201D", st);
        } else if (word == "bullet") {
            emit("\u2022", st);
        }
        return j;
    }

    std::size_t cap_;
    std::string out_;
    std::string pending_;
    UConverter* conv_ = nullptr;
    UErrorCode status_ = U_ZERO_ERROR;
    std::uint32_t high_surrogate_ = 0;
};

// ---- PDF ----

void ignore_poppler_message(const std::string&, void*) {}

R read_pdf(std::string_view bytes, const DocumentLimits& limits) {
    // Replaces poppler's default handler, which prints its complaints about damaged files to
    // stderr.
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    // poppler takes the length as an int, so a larger input has to be refused before the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return R::fail(std::string(kPdfFail) + "belge çok büyük");
    // poppler works on the given bytes in place, so they must stay valid while the document
    // exists.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return R::fail(std::string(kPdfFail) + "belge açılamadı (bozuk ya da PDF değil)");
    if (doc->is_locked()) return R::fail(std::string(kPdfFail) + "belge parola korumalı");
    std::string out;
    const int pages = doc->pages();
    // Stops once the text is over the cap, so the remaining pages of a long document are not laid
    // out.
    for (int i = 0; i < pages && out.size() <= limits.max_text_bytes; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page that cannot be created is left out and the reading goes on.
        if (!page) continue;
        // UTF-16 to UTF-8 through ICU (a lone surrogate becomes U+FFFD):
        // poppler's own to_utf8 goes through iconv, which loads a gconv module
        // in every job.
        const poppler::ustring text = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
        // The cast below reads poppler's units as UTF-16, which requires both types to have the
        // same size.
        static_assert(sizeof(poppler::ustring::value_type) == sizeof(UChar));
        // The false says that the data need not end in a NUL; the given length decides.
        icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.data()),
                           static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)))
            .toUTF8String(out);
        // Separates the pages when a page's text does not end in a line break.
        if (!out.empty() && out.back() != '\n') out += '\n';
    }
    return cap_text(std::move(out), limits.max_text_bytes);
}

// ---- the node's side ----

std::string extension_of(std::string_view file_name) {
    // "Rapor.PDF" gives "pdf" and "a.tar.gz" gives "gz". A name without a dot comes back whole, so
    // a file just called "pdf" is treated as one.
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(file_name.data(), static_cast<int32_t>(file_name.size())))
        .toLower()
        .toUTF8String(lower);
    const auto dot = lower.rfind('.');
    return dot == std::string::npos ? lower : lower.substr(dot + 1);
}

// Must agree with the prefixes the readers use, so that a crash and an ordinary failure of the
// same kind begin alike.
const char* fail_prefix(std::string_view kind) {
    if (kind == "pdf") return kPdfFail;
    if (kind == "sheet") return kSheetFail;
    return kDocFail;
}

// catdoc gets the document on its standard input, so this path needs no temporary file.
R run_catdoc(std::string_view bytes, const DocumentLimits& limits) {
    base::ProcessSpec spec;
    spec.argv = {"catdoc", "-d", "utf-8"};
    spec.stdin_data = std::string(bytes);
    spec.timeout = limits.time_limit;
    // One byte of room past the cap, because cap_text leaves text of exactly the cap untouched and
    // cuts back to a line end only when there is more.
    spec.max_output_bytes = limits.max_text_bytes + 1;
    auto ran = base::run_process(spec);
    if (!ran) return R::fail("catdoc çalıştırılamadı: " + ran.error());
    const auto& p = ran.value();
    if (p.timed_out)
        return R::fail(fmt::format("catdoc hata: {} s sınırında durduruldu", limits.time_limit.count() / 1000));
    if (!p.success()) return R::fail("catdoc hata: " + base::utf8_lossy(p.err));
    // The cap is applied after the conversion to UTF-8, so it holds for the final text whatever
    // the conversion did to its length.
    return cap_text(base::utf8_lossy(p.out), limits.max_text_bytes);
}

}  // namespace

// Returns a copy made under the lock, so a caller keeps one consistent set even if another thread
// changes the limits meanwhile.
DocumentLimits document_limits() {
    std::lock_guard lock(limits_mutex());
    if (!current_limits()) current_limits() = DocumentLimits{};
    return *current_limits();
}

// Affects calls that start later; those under way keep the copy they took.
void set_document_limits(DocumentLimits limits) {
    std::lock_guard lock(limits_mutex());
    current_limits() = limits;
}

void reset_document_limits() {
    std::lock_guard lock(limits_mutex());
    current_limits() = DocumentLimits{};
}

// Cuts text to at most max bytes, by preference just after a line break. "ab", line break, "cdef"
// with max 5 keeps "ab" and its break. Text that already fits is returned unchanged.
std::string cap_text(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    // Searching from max - 1 keeps the line break itself within the cap. The test for 0 is needed
    // because 0 - 1 would wrap and search the whole text.
    const auto nl = max == 0 ? std::string::npos : text.rfind('\n', max - 1);
    if (nl != std::string::npos) {
        text.resize(nl + 1);
        return text;
    }
    // Without a line break the cut moves back over UTF-8 continuation bytes, so that no character
    // is split: "aş" is 61 C5 9F, and with max 2 the cut moves from 9F to C5 and leaves "a". The
    // index is valid because the text is longer than max here.
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// Runs the reader in the calling process. The folder is used only for old binary .xls files, and
// it must exist by then.
Result<std::string> read_document(std::string_view kind, std::string_view bytes, const fs::path& temp_folder) {
    const DocumentLimits limits = document_limits();
    if (kind == "pdf") return read_pdf(bytes, limits);
    if (kind == "sheet") return read_spreadsheet(bytes, temp_folder, limits);
    if (kind == "docx") return read_docx(bytes, limits);
    if (kind == "odt") return read_odt(bytes, limits);
    if (kind == "rtf") return RtfReader(limits.max_text_bytes).read(bytes);
    // HTML has no failure path here: whatever visible_text returns is capped and handed back.
    if (kind == "html") return cap_text(web::visible_text(bytes), limits.max_text_bytes);
    return R::fail(std::string(kDocFail) + "bilinmeyen okuyucu " + std::string(kind));
}

Result<std::string> extract_document_text(std::string_view file_name, std::string_view bytes) {
    const DocumentLimits limits = document_limits();
    // The name alone decides the path taken here; read_spreadsheet looks at the content later.
    const std::string ext = extension_of(file_name);
    std::string kind;
    if (ext == "pdf") kind = "pdf";
    else if (ext == "xls" || ext == "xlsx" || ext == "xlsm" || ext == "xlsb" || ext == "ods") kind = "sheet";
    else if (ext == "docx" || ext == "odt" || ext == "rtf") kind = ext;
    else if (ext == "htm" || ext == "html") kind = "html";
    else if (ext == "doc") return run_catdoc(bytes, limits);
    else return cap_text(base::utf8_lossy(bytes), limits.max_text_bytes);

    const fs::path temp_folder = base::zevo_dir() / "doc_tmp";
    // Only the sheet kind can need a temporary file, so other kinds do not create the folder.
    if (kind == "sheet") {
        if (auto st = base::ensure_private_dir(temp_folder); !st) return R::fail(kSheetFail + st.error());
    }
    // The arguments are positional: kind, folder, then the limits for text, single entry, archive
    // total and entry count. They carry this call's copy of the limits, and a change of order has
    // to be made on the receiving side too.
    auto ran = run_worker({"document", kind, temp_folder.string(), std::to_string(limits.max_text_bytes),
                           std::to_string(limits.max_zip_entry_bytes), std::to_string(limits.max_zip_total_bytes),
                           std::to_string(limits.max_zip_entries)},
                          std::string(bytes), limits.time_limit, limits.max_text_bytes + 1);
    if (!ran) return R::fail(fail_prefix(kind) + ran.error());
    WorkerAnswer& a = ran.value();
    // Cleaned and capped again on this side, so the result keeps its bounds whatever the worker
    // sent.
    if (a.ok) return cap_text(base::utf8_lossy(a.out), limits.max_text_bytes);
    // A crash message comes without a prefix, so the one for the kind is added. An ordinary
    // failure already carries the prefix its reader put there and is passed on as it is.
    if (a.crashed) return R::fail(fail_prefix(kind) + a.message);
    return R::fail(a.message);
}

}  // namespace zevo::builder
