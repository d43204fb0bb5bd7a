/*
 * Exercises workspace reads and writes, the execution log and desktop notifications with real
 * files and fake programs. The workspace tests write through j_write_local_file(), then read back
 * both through j_read_local_file() and directly from disk, so a file in the wrong place is
 * noticed. The log tests append entries and measure the current file together with its rotated
 * copy. The fixture's temporary home gives each test its own empty workspace.
 */
#include "automation/universal_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/files.hpp"
#include "platform/notifier.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {
namespace {

namespace fs = std::filesystem;
using automation::append_kavu_execution_log;
using automation::j_read_local_file;
using automation::j_write_local_file;

constexpr const char* kTraversal = "Güvenlik: yol kaçışı (path traversal) reddedildi";

class WorkspaceTest : public ::testing::Test {
protected:
    fs::path ws() const { return home_.zevo_dir() / "workspace"; }
    // Joined as plain text, not as a path, because the messages quote the name unnormalised, for
    // example with "./" or a double slash.
    std::string full(const std::string& rel) const { return home_.path().string() + "/.zevo/workspace/" + rel; }
    TempHome home_;
};

// Leading slashes and backslashes are dropped, so "/tmp/..." lands in a tmp folder inside the
// workspace. Names that climb with ".." are refused, and so are names with nothing left after the
// stripping.
TEST_F(WorkspaceTest, NamesResolveInsideTheWorkspace) {
    struct Case {
        std::string target;
        std::string error;       // "" = written
        std::string written_at;  // relative to the workspace
    } cases[] = {
        {"/tmp/zevo_reminder_1700000000.txt", "", "tmp/zevo_reminder_1700000000.txt"},
        {"./a.txt", "", "a.txt"},
        {"\\/\\notes//todo.txt", "", "notes/todo.txt"},
        {"../x.txt", kTraversal, ""},
        {"notes/../../x.txt", kTraversal, ""},
        {"", "Geçersiz hedef yol", ""},
        {"///", "Geçersiz hedef yol", ""},
        {"\\\\", "Geçersiz hedef yol", ""},
    };
    for (const auto& c : cases) {
        auto r = j_write_local_file(c.target, "content of " + c.target);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.target;
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(j_read_local_file(c.target).error(), c.error);
            // Also keeps "///" away from the substr below, which would throw for a name made only
            // of slashes.
            continue;
        }
        ASSERT_TRUE(r) << c.target << ": " << r.error();
        std::string rel = c.target.substr(c.target.find_first_not_of("/\\"));
        EXPECT_EQ(*r, "[KAVU FILE WRITE SUCCESS] Executed file creation at target node: '" + full(rel) + "'");
        EXPECT_EQ(base::read_file(ws() / c.written_at).value_or(""), "content of " + c.target);
        EXPECT_EQ(j_read_local_file(c.target).value_or(""), "content of " + c.target);
    }
    // A second write replaces the old content instead of adding to it.
    ASSERT_TRUE(j_write_local_file("a.txt", "second"));
    EXPECT_EQ(*j_read_local_file("a.txt"), "second");

    EXPECT_EQ(j_read_local_file("none.txt").error(),
              "File node '" + full("none.txt") + "' does not exist in local workspace memory.");
    EXPECT_EQ(j_read_local_file("notes").error(), base::os_error_text(EISDIR));
    ASSERT_TRUE(j_write_local_file("odd\nname.txt", "x"));
    EXPECT_TRUE(fs::exists(ws() / "odd\nname.txt"));
}

// Covers a linked folder, a link to an existing file and a link whose target is missing. Reads
// through the first two are refused, and so is a write into the linked folder.
TEST_F(WorkspaceTest, LinksNeverLeadOutside) {
    fs::path outside = make_temp_dir("zevo-outside-");
    fs::create_directories(ws());
    fs::create_directory_symlink(outside, ws() / "escape");
    fs::create_symlink(outside / "missing.txt", ws() / "dangling.txt");
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_symlink(outside / "secret.txt", ws() / "peek.txt");

    EXPECT_FALSE(j_write_local_file("escape/a.txt", "x"));
    EXPECT_FALSE(j_read_local_file("escape/secret.txt"));
    EXPECT_FALSE(j_read_local_file("peek.txt"));
    ASSERT_TRUE(j_write_local_file("dangling.txt", "replaced"));  // the link itself is replaced
    // A write that followed the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(outside / "missing.txt"));
    EXPECT_FALSE(fs::exists(outside / "a.txt"));
    EXPECT_FALSE(fs::is_symlink(ws() / "dangling.txt"));
    fs::remove_all(outside);
}

TEST_F(WorkspaceTest, NoHomeMeansNoFileAtTheRoot) {
    // Declared outside the block so that the results can be checked once HOME is back.
    std::optional<Result<std::string>> w, r;
    {
        zevo::testing::WithoutHome no_home;
        w = j_write_local_file("a.txt", "x");
        r = j_read_local_file("a.txt");
    }
    EXPECT_EQ(w->error(), "HOME ayarlı değil");
    EXPECT_EQ(r->error(), "HOME ayarlı değil");
}

TEST_F(WorkspaceTest, ExecutionLogEntriesStayOnTheirLines) {
    const fs::path log = home_.zevo_dir() / "memory" / "auto_source_map.log";
    append_kavu_execution_log("Kavu Otonom Islem", "notes/a.txt");
    EXPECT_FALSE(fs::exists(log));  // the memory folder is not created
    fs::create_directories(log.parent_path());
    append_kavu_execution_log("Kavu Otonom Islem", "notes/a.txt");
    // The label is upper-cased beyond ASCII, with "ß" becoming "SS". The line break in the path is
    // written as a backslash and an n, so the forged second entry stays part of the first.
    append_kavu_execution_log("ıstanbul straße", "a\n[KAVU OTONOM LOG] [X] Path: forged");
    EXPECT_EQ(base::read_file(log).value_or(""),
              "[KAVU OTONOM LOG] [KAVU OTONOM ISLEM] Path: notes/a.txt\n\n"
              "[KAVU OTONOM LOG] [ISTANBUL STRASSE] Path: a\\n[KAVU OTONOM LOG] [X] Path: forged\n\n");

    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next append. That append would pass the limit, so the full file moves to ".1" and the new
    // log holds one entry.
    std::ofstream(log, std::ios::app) << std::string(automation::kExecutionLogLimit, 'x');
    append_kavu_execution_log("a", "b");
    EXPECT_EQ(base::read_file(log).value_or(""), "[KAVU OTONOM LOG] [A] Path: b\n\n");
    EXPECT_GT(fs::file_size(log.string() + ".1"), automation::kExecutionLogLimit);
}

// However large the entries, the log and its rotated file hold at most the
// fixed total: each entry is cut with a marker, each file rotated before an
// entry would take it past its share.
TEST_F(WorkspaceTest, ExecutionLogKeepsAFixedTotal) {
    const fs::path log = home_.zevo_dir() / "memory" / "auto_source_map.log";
    fs::create_directories(log.parent_path());
    for (int i = 0; i < 40; ++i) {
        // Each entry offers 1 MiB, even rounds with a letter and odd rounds with a control byte,
        // so both kinds of content meet the limits.
        append_kavu_execution_log("Kavu Otonom Islem", std::string(1048576, i % 2 ? '\x01' : 'y'));
        // The rotated file does not exist before the first rotation, and file_size would throw for
        // it.
        const auto total = fs::file_size(log) + (fs::exists(log.string() + ".1") ? fs::file_size(log.string() + ".1") : 0);
        ASSERT_LE(total, automation::kExecutionLogTotal) << i;
    }
    const std::string text = base::read_file(log).value_or("");
    EXPECT_LE(text.size(), automation::kExecutionLogLimit);
    const auto first_end = text.find("\n\n");
    ASSERT_NE(first_end, std::string::npos);
    // The added 2 counts the two line breaks that end an entry.
    EXPECT_LE(first_end + 2, automation::kExecutionLogEntryLimit);
    EXPECT_NE(text.substr(0, first_end).find(" bytes left out]"), std::string::npos);
}

TEST(Notifier, RunsNotifySendWithEscapedMarkup) {
    FakePrograms programs;
    programs.add_recording("notify-send");
    ASSERT_TRUE(platform::show_notification("ZEVO-OS · Kavu — Reminder", "a <b> & c"));
    // The "--" before the title ends the options, so a text starting with a dash is not taken for
    // one. Markup characters in the message arrive as entities.
    EXPECT_EQ(programs.calls("notify-send"), "-a\nZEVO-OS\n--\nZEVO-OS · Kavu — Reminder\na &lt;b&gt; &amp; c\n--\n");

    programs.add("notify-send", "echo 'Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1");
    // What the program prints to stderr becomes the error text, without its final line break.
    EXPECT_EQ(platform::show_notification("t", "m").error(), "Cannot autolaunch D-Bus without X11 $DISPLAY");
    programs.remove("notify-send");
    programs.isolate(false);
    EXPECT_FALSE(platform::show_notification("t", "m"));
}

}  // namespace
}  // namespace zevo::testing
