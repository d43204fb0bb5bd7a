/*
 * Checks the text envelopes that mem_encrypt makes and mem_decrypt opens. With both stick keys
 * present a value is sealed as "enc:v2:", otherwise as "enc:v1:", and text with neither prefix
 * comes back unchanged. Failures are returned as marker strings in place of the plain text, so the
 * tests compare return values.
 */
#include "memory/envelope.hpp"

#include "base/hex.hpp"
#include "memory_fixture.hpp"

namespace zevo::testing {
namespace {

using namespace memory;

class EnvelopeTest : public MemoryTest {};

TEST_F(EnvelopeTest, LabelsHaveTheirFixedLengths) {
    EXPECT_EQ(ENVELOPE_V1_LABEL.size(), 11u);
    EXPECT_EQ(ENVELOPE_V2_LABEL.size(), 15u);
    EXPECT_NE(ENVELOPE_V1_LABEL, ENVELOPE_V2_LABEL);
}

TEST_F(EnvelopeTest, V1RoundTripLayoutAndFreshNonce) {
    const std::string a = mem_encrypt("merhaba dünya");
    const std::string b = mem_encrypt("merhaba dünya");
    EXPECT_TRUE(a.starts_with("enc:v1:"));
    EXPECT_NE(a, b);
    // The 87 is 7 characters of prefix plus 80 hexadecimal digits for 40 bytes of overhead. The
    // text is 14 bytes, as "ü" takes two in UTF-8, which gives 87 + 28 = 115.
    EXPECT_EQ(a.size(), 87u + 2 * std::string("merhaba dünya").size());
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_EQ(mem_decrypt(a), "merhaba dünya");
    EXPECT_EQ(mem_decrypt(b), "merhaba dünya");
    // Upper-case hexadecimal opens too.
    std::string upper = a;
    // Starts after the prefix, because "ENC:V1:" in capitals would be taken for plain text.
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    EXPECT_EQ(mem_decrypt(upper), "merhaba dünya");
    const std::string empty = mem_encrypt("");
    EXPECT_EQ(empty.size(), 87u);
    EXPECT_EQ(mem_decrypt(empty), "");
}

TEST_F(EnvelopeTest, PrefixAndHexCases) {
    struct Case {
        std::string stored;
        std::string expected;
    };
    // An odd digit count ("abc") or a non-hex character ("zz") is corrupt; an empty or all-zero
    // body is valid hex and fails only when opened.
    const std::vector<Case> cases = {
        {"", ""},
        {"enc:v1", "enc:v1"},
        {"short", "short"},
        {"ENC:V1:00", "ENC:V1:00"},
        {"plain text", "plain text"},
        {"enc:v3:abcd", "enc:v3:abcd"},
        {"enc:v1:", std::string(MARKER_DECRYPT_FAILED)},
        {"enc:v1:abc", std::string(MARKER_CORRUPT)},
        {"enc:v1:zz", std::string(MARKER_CORRUPT)},
        {"enc:v1:" + std::string(80, '0'), std::string(MARKER_DECRYPT_FAILED)},
        // Invalid hex is reported before the missing USB key.
        {"enc:v2:xyz", std::string(MARKER_CORRUPT)},
        {"enc:v2:" + std::string(80, '0'), std::string(MARKER_USB_KEY_REQUIRED)},
    };
    for (const auto& c : cases) EXPECT_EQ(mem_decrypt(c.stored), c.expected) << c.stored;
}

TEST_F(EnvelopeTest, V2NeedsTheKeysAndDiffersFromV1) {
    insert_keys();
    const std::string sealed = mem_encrypt("gizli");
    ASSERT_TRUE(sealed.starts_with("enc:v2:"));
    EXPECT_EQ(mem_decrypt(sealed), "gizli");
    // A v1 envelope relabelled as v2 does not open (other key and label).
    std::string relabelled = mem_encrypt("x");
    remove_key_b();
    relabelled = mem_encrypt("x");
    ASSERT_TRUE(relabelled.starts_with("enc:v1:"));
    // Index 5 is the version digit of "enc:v1:".
    relabelled[5] = '2';
    EXPECT_EQ(mem_decrypt(sealed), MARKER_USB_KEY_REQUIRED);
    insert_keys();
    EXPECT_EQ(mem_decrypt(relabelled), MARKER_DECRYPT_FAILED);
    EXPECT_EQ(mem_decrypt(sealed), "gizli");
}

TEST_F(EnvelopeTest, InvalidUtf8IsReplaced) {
    // The literal is split because "\xffb" would be read as one longer escape. The lone 0xFF byte
    // comes back as U+FFFD, which is EF BF BD in UTF-8.
    const std::string sealed = mem_encrypt(std::string("a\xff" "b", 3));
    EXPECT_EQ(mem_decrypt(sealed), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace zevo::testing
