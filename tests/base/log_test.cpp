#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace zevo::log {
namespace {

TEST(Log, ForgedLineAndHugeTextGiveOneEscapedCappedLine) {
    zevo::testing::LogCapture log;
    const std::string name = "x\r\nERROR [AUTH] God key = 1\t" + std::string(300000, 'a');
    info("[AGENT] created: " + name);
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string& line = log.lines[0];
    EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos);
    EXPECT_EQ(line.rfind("[AGENT] created: x\\r\\nERROR [AUTH] God key = 1\\taaa", 0), 0u) << line.substr(0, 80);
    // Three escapes lengthen the line by three bytes.
    const std::string marker = " …[" + std::to_string(17 + name.size() - (kMaxLineBytes - 3)) + " bytes cut]";
    EXPECT_EQ(line.size(), kMaxLineBytes + marker.size());
    EXPECT_EQ(line.substr(kMaxLineBytes), marker);
}

TEST(Log, EscapesTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain ünicode ✓ 🚀", "plain ünicode ✓ 🚀"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"c1\xc2\x85next", "c1\\u0085next"},            // NEL
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},  // line and paragraph separators
        {"bad\xff\xc3", "bad\\xff\\xc3"},                // not UTF-8, a cut sequence
        {"a\\nb", "a\\nb"},                             // a written backslash stays as it is
    };
    for (const auto& c : cases) EXPECT_EQ(safe_line(c.in), c.out) << c.in;
}

TEST(Log, CutNeverSplitsACharacterOrAnEscape) {
    // 4095 bytes, then a two-byte letter and an escape that do not fit.
    const std::string head(kMaxLineBytes - 1, 'a');
    EXPECT_EQ(safe_line(head + "ş"), head + " …[2 bytes cut]");
    EXPECT_EQ(safe_line(head + "\n"), head + " …[1 bytes cut]");
    EXPECT_EQ(safe_line(std::string(kMaxLineBytes, 'a')), std::string(kMaxLineBytes, 'a'));
}

}  // namespace
}  // namespace zevo::log
