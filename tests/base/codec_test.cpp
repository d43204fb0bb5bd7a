/*
 * Pins the text encoders to fixed answers: hex, base64 in its standard and URL forms, and UTC
 * timestamps. Decoders are tried with malformed input as well, since they must refuse it rather
 * than return a best guess.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/time_fmt.hpp"

using namespace zevo::base;

TEST(Hex, RoundTripAndRejects) {
    // The length is passed because the first byte is zero and would otherwise end the string at
    // once.
    EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x10", 3)), "00ff10");
    auto bytes = hex_decode("00FFa1");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (Bytes{0x00, 0xff, 0xa1}));
    for (const char* bad : {"0", "0g", "zz", "abc"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Hex, CheckedDecodeNamesTheFault) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: decodes
    };
    // Characters are judged before length: "ab\ncd" and "zzz" have odd lengths too, yet the error
    // names the bad character. Positions count from 0.
    const Case cases[] = {
        {"00FFa1", nullptr},
        {"", nullptr},
        {"abc", "odd number of hex digits"},
        {"0g", "invalid hex character 'g' at position 1"},
        {"ab\ncd", "invalid hex character '\\x0a' at position 2"},
        {"zzz", "invalid hex character 'z' at position 0"},
    };
    for (const Case& c : cases) {
        auto r = hex_decode_checked(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, *hex_decode(c.text));
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Base64, KnownAnswersAndStrictness) {
    struct Case {
        const char* plain;
        const char* std;
        const char* url;
    } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                 {"\xfb\xff", "+/8=", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.std);
        EXPECT_EQ(base64url_encode(c.plain), c.url);
        EXPECT_EQ(base64_decode(c.std).value_or("?"), c.plain);
        EXPECT_EQ(base64url_decode(c.url).value_or("?"), c.plain);
    }
    // In order: short padding, too much padding, leftover bits that are not zero ("Zg==" is the
    // valid form), a trailing newline, and a URL-alphabet character.
    for (const char* bad : {"Zg=", "Z===", "Zh==", "Zm9v\n", "Zm-v"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(TimeFmt, Rfc3339AndSqlForms) {
    using namespace std::chrono;
    TimePoint t = Clock::from_time_t(1700000000) + milliseconds(120);
    EXPECT_EQ(rfc3339_utc(t, FractionDigits::None), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(rfc3339_utc(t, FractionDigits::Auto), "2023-11-14T22:13:20.120+00:00");
    // Auto leaves the fraction out when it is zero.
    EXPECT_EQ(rfc3339_utc(Clock::from_time_t(0), FractionDigits::Auto), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(sql_datetime_utc(t), "2023-11-14 22:13:20");
}
