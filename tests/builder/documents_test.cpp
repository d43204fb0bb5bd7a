/*
 * Checks that a document's bytes become the expected text or an error, and that hostile input ends
 * within bounds of time and size. The suite runs a Python script to write fixture files into a
 * shared temporary folder. The tests read them back and hand the bytes over under a file name of
 * their choice, so name and content can disagree. Success and failure are folded into one string,
 * which lets a table hold both. The extraction limits live outside the fixture, so they are reset
 * before and after each test.
 */
#include "builder/documents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

namespace fs = std::filesystem;

// A failed read is a non-fatal failure: the test is marked failed but goes on with an empty
// string.
std::string read(const fs::path& p) {
    auto r = base::read_file(p);
    EXPECT_TRUE(r.ok()) << p;
    return r ? r.value() : "";
}

// Splitting at whitespace lets two texts be compared whatever their line breaks and spacing.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string result_text(const Result<std::string>& r) { return r.ok() ? r.value() : "error: " + r.error(); }

// Document fixtures made once with Debian's python3 packages.
class Documents : public ::testing::Test {
protected:
    // Runs before any fixture object exists, which is why the folder is held in a static member.
    // The empty argument asks for the script's default set.
    static void SetUpTestSuite() {
        dir_ = new fs::path(testing::make_temp_dir("zevo-docs-"));
        make({});
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    // An empty `what` is left out of the command line instead of being passed as an empty
    // argument. The ASSERT returns from this function only, so the caller carries on after a
    // failure.
    static void make(const std::string& what) {
        base::ProcessSpec spec;
        spec.argv = {"/usr/bin/python3", ZEVO_SOURCE_DIR "/tests/builder/make_documents.py", dir_->string()};
        if (!what.empty()) spec.argv.push_back(what);
        spec.timeout = std::chrono::seconds(120);
        auto ran = base::run_process(spec);
        ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    }
    // Some tests lower the limits. TearDown also runs after a failed ASSERT, so a lowered limit
    // can't reach the next test.
    void SetUp() override { reset_document_limits(); }
    void TearDown() override { reset_document_limits(); }
    Result<std::string> extract(const std::string& name, const fs::path& file) {
        return extract_document_text(name, read(*dir_ / file));
    }
    // A folder that was never created counts as empty. If listing it fails, is_empty gives false,
    // so the check fails instead of throwing.
    bool temp_folder_empty() const {
        std::error_code ec;
        const fs::path t = home.zevo_dir() / "doc_tmp";
        return !fs::exists(t) || fs::is_empty(t, ec);
    }

    static fs::path* dir_;
    // Built anew for each test, so temp_folder_empty sees only what this test left behind.
    testing::TempHome home;
};
fs::path* Documents::dir_ = nullptr;

TEST_F(Documents, PlainTextGroupIsLossyUtf8) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    // The literal "a\xff" "b" is split because b is a hex digit and would join the escape. In
    // "\xC3(" the first byte opens a two-byte sequence that "(" can't continue, so only that byte
    // is replaced and "(" stays.
    const std::vector<Case> cases = {
        {"notes", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"archive.tar.gz", "\xC3(", "\xEF\xBF\xBD("},
        {"data.json", "{\"k\":\"ş\"}", "{\"k\":\"ş\"}"},
        {"empty.txt", "", ""},
        {"Makefile.", "x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(result_text(extract_document_text(c.name, c.bytes)), c.want) << c.name;
}

TEST_F(Documents, SpreadsheetsGiveOneBlockPerSheetWhateverTheFormat) {
    // Tabs part the cells and newlines the rows. The empty second sheet still gets its heading.
    const std::string want = "# Sayfa: Sheet1\na\tb\n1\t2.5\n\n# Sayfa: Boş\n\n";
    for (const std::string file : {"book.xlsx", "book.ods", "book.xls"}) {
        EXPECT_EQ(result_text(extract(file, file)), want) << file;
        // Dropping the five characters of "book." leaves the extension, so book.xlsx is also
        // passed as ALSO.xlsx.
        EXPECT_EQ(result_text(extract("ALSO." + file.substr(5), file)), want) << "format from content: " << file;
    }
    EXPECT_EQ(result_text(extract("book.xlsm", "book.xlsx")), want);
    EXPECT_EQ(result_text(extract("book.xls", "book.xlsx")), want);  // the content decides, not the name
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(Documents, PdfWordsMatchPdftotextAndUpperCaseExtensionsCount) {
    auto ours = extract("Rapor.PDF", "report.pdf");
    ASSERT_TRUE(ours.ok()) << ours.error();
    base::ProcessSpec spec;
    spec.argv = {"pdftotext", (*dir_ / "report.pdf").string(), "-"};
    auto theirs = base::run_process(spec);
    ASSERT_TRUE(theirs && theirs->success());
    EXPECT_EQ(words(ours.value()), words(theirs->out));
    // Agreement with pdftotext alone would also hold if both lost the same letters, so a known
    // phrase is checked too.
    EXPECT_NE(ours.value().find("Çalışma ağacında şu ğün İstanbul"), std::string::npos);
}

TEST_F(Documents, WordProcessorAndWebPages) {
    const std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1254{\\fonttbl{\\f0 Arial;}}{\\*\\generator gizli;}{\\info{\\title gizli}}"
        "\\f0 \\'d0\\'fd\\'fe \\u351?ekil\\par Sat\\u305?r\\tab iki\\{\\}}";
    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"note.docx", read(*dir_ / "note.docx"), "Merhaba dünya\nİkinci paragraf\n"},
        {"note.odt", read(*dir_ / "note.odt"), "Merhaba dünya\nİkinci paragraf\n"},
        {"a.rtf", rtf, "Ğış şekil\nSatır\tiki{}"},
        {"page.HTML",
         "<html><head><style>p{}</style><script>var gizli;</script></head><body><p>Merhaba</p>\n<p>dünya</p></body></html>",
         "Merhaba dünya"},
        {"broken.rtf", "not rtf", "error: Belge okunamadı: RTF başlığı yok"},
        {"broken.docx", "PK\x03\x04 broken", "error: Belge okunamadı: "},
        {"book.docx", read(*dir_ / "book.xlsx"), "error: Belge okunamadı: word/document.xml yok"},
    };
    for (const auto& c : cases) {
        const std::string got = result_text(extract_document_text(c.name, c.bytes));
        // Only as much as the wanted text is compared, because the end of some errors isn't pinned
        // down.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
        // Rows that succeed must match in full, or extra text at the end would go unnoticed.
        if (!c.want.starts_with("error")) EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(Documents, DocGoesThroughCatdoc) {
    testing::FakePrograms programs;
    programs.add("catdoc", "cat > /dev/null; printf 'word text\\n'");
    EXPECT_EQ(result_text(extract_document_text("old.DOC", "bytes")), "word text\n");
    programs.add("catdoc", "cat > /dev/null; echo 'bozuk dosya' >&2; exit 2");
    EXPECT_EQ(result_text(extract_document_text("old.doc", "bytes")), "error: catdoc hata: bozuk dosya\n");
    // With exec the sleep replaces the shell, so ending the child ends the sleep too. The 300 ms
    // limit below runs out long before the 30 seconds do.
    programs.add("catdoc", "exec /bin/sleep 30");
    auto limits = document_limits();
    limits.time_limit = std::chrono::milliseconds(300);
    set_document_limits(limits);
    EXPECT_EQ(result_text(extract_document_text("old.doc", "bytes")).rfind("error: catdoc hata: ", 0), 0u);
    programs.remove("catdoc");
    programs.isolate(false);
    EXPECT_EQ(result_text(extract_document_text("old.doc", "bytes")).rfind("error: catdoc çalıştırılamadı: ", 0), 0u);
}

TEST_F(Documents, HostileInputsEndBoundedWithAClearError) {
    make("hostile");
    struct Case {
        std::string name;
        fs::path file;
        std::string want_prefix;
    };
    const std::string pdf = read(*dir_ / "report.pdf");
    const std::vector<Case> cases = {
        {"bomb.xlsx", "bomb.xlsx", "error: Excel açılamadı: xl/sharedStrings.xml 67108864 bayt sınırını aşıyor"},
        {"many.xlsx", "many.xlsx", "error: Excel açılamadı: arşivde 100001 girdi var, en fazla 10000"},
        {"report.xlsx", "report.pdf", "error: Excel açılamadı: tanınmayan dosya biçimi"},
        {"book.pdf", "book.xlsx", "error: PDF metni çıkarılamadı: "},
        {"empty.pdf", "", "error: PDF metni çıkarılamadı: "},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // An empty path stands for empty input; joined to the folder it would name the folder
        // itself.
        const std::string got = c.file.empty() ? result_text(extract_document_text(c.name, ""))
                                               : result_text(extract(c.name, c.file));
        EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.name << ": " << got.substr(0, 300);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    }
    // A truncated PDF gives what can be read of it, or a clear error.
    const std::string truncated = result_text(extract_document_text("cut.pdf", pdf.substr(0, pdf.size() / 2)));
    EXPECT_TRUE(truncated.find("Çalışma") != std::string::npos || truncated.starts_with("error: PDF metni çıkarılamadı: "))
        << truncated.substr(0, 300);

    // A used range of A1:XFD1048576 is cut at a line end, at the text cap.
    auto limits = document_limits();
    // The range has 1048576 rows of 16384 cells, about 17 billion, so even one tab per cell would
    // far exceed this 1 MiB cap.
    limits.max_text_bytes = 1 << 20;
    set_document_limits(limits);
    auto sparse = extract("sparse.xlsx", "sparse.xlsx");
    ASSERT_TRUE(sparse.ok()) << sparse.error();
    EXPECT_LE(sparse.value().size(), 1u << 20);
    EXPECT_EQ(sparse.value().rfind("# Sayfa: Sheet\na\t\t", 0), 0u);
    EXPECT_EQ(sparse.value().back(), '\n');
    EXPECT_TRUE(temp_folder_empty());
}

TEST(DocumentText, CapCutsAtALineEndOrACharacterBoundary) {
    // The first 7 bytes are "ab\ncd\ne"; going back to the last newline leaves "ab\ncd\n".
    EXPECT_EQ(cap_text("ab\ncd\nef", 7), "ab\ncd\n");
    EXPECT_EQ(cap_text("ab\ncd", 10), "ab\ncd");
    // Each ş takes two bytes, so 3 would split the second one. With no newline to go back to, the
    // cut falls at 2 bytes.
    EXPECT_EQ(cap_text("şşş", 3), "ş");
}

}  // namespace
}  // namespace zevo::builder
