/*
 * Tests the lock that opens on two 64-byte key files, the machine fingerprint with the key derived
 * from it, and the parser for ioreg output. The ShieldTest cases put key files under temporary
 * volume roots or name them through environment variables, then compare what check_dual_usb_keys
 * and usb_key_material return. The first successful check with keys on sticks writes an enrolment
 * record in the data folder, and later checks there are held to that pair, so the order of steps
 * inside a test matters.
 */
#include "memory/crypto_shield.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <functional>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "memory/envelope.hpp"
#include "memory_fixture.hpp"
#include "platform/machine_id.hpp"

namespace zevo::testing {
namespace {

using memory::CryptoShield;

class ShieldTest : public MemoryTest {};

// Both functions must agree on each row. A key file counts at exactly 64 bytes, either at the top
// of a volume folder or in that key's own sub-folder: ZEVO_USB_1 for A, ZEVO_USB_2 for B.
TEST_F(ShieldTest, KeyFileSizesAndPlaces) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::size_t>> files;  // path under the roots, size
        bool passes;
    };
    // The first path component plays the mounted volume, so "S/master_key_a.bin" lies at the top
    // of stick S. The last row has no such component and must fail, because the folder that holds
    // the volumes is not a volume itself.
    const std::vector<Case> cases = {
        {"both at one root", {{"S/master_key_a.bin", 64}, {"S/master_key_b.bin", 64}}, true},
        {"two sticks", {{"S1/master_key_a.bin", 64}, {"S2/master_key_b.bin", 64}}, true},
        {"sub-folders", {{"S1/ZEVO_USB_1/master_key_a.bin", 64}, {"S2/ZEVO_USB_2/master_key_b.bin", 64}}, true},
        {"63 bytes", {{"S/master_key_a.bin", 63}, {"S/master_key_b.bin", 64}}, false},
        {"65 bytes", {{"S/master_key_a.bin", 64}, {"S/master_key_b.bin", 65}}, false},
        {"A only in ZEVO_USB_2", {{"S/ZEVO_USB_2/master_key_a.bin", 64}, {"S/master_key_b.bin", 64}}, false},
        {"B only in ZEVO_USB_1", {{"S/master_key_a.bin", 64}, {"S/ZEVO_USB_1/master_key_b.bin", 64}}, false},
        {"one key", {{"S/master_key_a.bin", 64}}, false},
        {"files at the roots themselves", {{"master_key_a.bin", 64}, {"master_key_b.bin", 64}}, false},
    };
    for (const auto& c : cases) {
        TempHome home;  // fresh enrolment per case
        // Without this, the "one key" row would find the 64-byte S/master_key_b.bin left by an
        // earlier row and pass.
        fs::remove_all(roots_);
        fs::create_directories(roots_);
        // Files get the default fill 'k', so rows differ in sizes and places but not in key bytes.
        for (const auto& [path, size] : c.files) write_bytes(roots_ / path, size);
        EXPECT_EQ(CryptoShield::check_dual_usb_keys(), c.passes) << c.name;
        EXPECT_EQ(CryptoShield::usb_key_material().has_value(), c.passes) << c.name;
    }
}

TEST_F(ShieldTest, MaterialIsAThenB) {
    insert_keys('a', 'b');
    auto material = CryptoShield::usb_key_material();
    ASSERT_TRUE(material);
    // Key A's 64 bytes come first and key B's follow, 128 in all; a swapped order would fail here
    // even though both files were read correctly.
    EXPECT_EQ(std::string(material->bytes.begin(), material->bytes.end()),
              std::string(64, 'a') + std::string(64, 'b'));
}

TEST_F(ShieldTest, OnlyTheEnrolledPairOpensLater) {
    insert_keys('a', 'b');
    // This passing check is what creates the enrolment record examined next, and it fixes the pair
    // 'a', 'b' for this data folder.
    ASSERT_TRUE(CryptoShield::check_dual_usb_keys());
    const fs::path enrolment = home_.zevo_dir() / memory::usb_enrolment_file_name();
    struct stat st {};
    ASSERT_EQ(::stat(enrolment.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another pair of 64-byte files no longer opens the lock.
    insert_keys('x', 'y');
    EXPECT_FALSE(CryptoShield::check_dual_usb_keys());
    EXPECT_FALSE(CryptoShield::usb_key_material());
    // The first pair must open the lock again, which shows that the refused attempt did not enrol
    // 'x', 'y' in its place.
    insert_keys('a', 'b');
    EXPECT_TRUE(CryptoShield::check_dual_usb_keys());
    // The override is held to the same pair.
    fs::remove_all(roots_ / "STICK");
    const fs::path a = home_.path() / "a.bin", b = home_.path() / "b.bin", other = home_.path() / "o.bin";
    write_bytes(a, 64, 'a');
    write_bytes(b, 64, 'b');
    write_bytes(other, 64, 'o');
    setenv("ZEVO_ALLOW_ENV_KEYS", "1", 1);
    setenv("ZEVO_KEY_A_PATH", a.c_str(), 1);
    // Key A is the enrolled one and only B differs, so one matching half must not be enough.
    setenv("ZEVO_KEY_B_PATH", other.c_str(), 1);
    EXPECT_FALSE(CryptoShield::check_dual_usb_keys());
    setenv("ZEVO_KEY_B_PATH", b.c_str(), 1);
    EXPECT_TRUE(CryptoShield::check_dual_usb_keys());
}

// Each row changes the sticks after a successful read; the next read sees
// the change at once, however quickly it follows.
TEST_F(ShieldTest, MaterialFollowsEveryChangeOfTheSticks) {
    const fs::path b = volume("STICK") / "master_key_b.bin";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool opens;
    };
    // The lambdas run later, at c.change(), and hold b by reference, so b has to stay in scope as
    // long as this table is used.
    const std::vector<Case> cases = {
        {"unchanged", [] {}, true},
        {"key b rewritten in place with other bytes", [&] { write_bytes(b, 64, 'z'); }, false},
        {"key b removed", [&] { fs::remove(b); }, false},
        {"key b replaced by a renamed file", [&] {
             // The replacement has the same name and size as the old key B. A result remembered by
             // path and size alone would wrongly still open the lock.
             write_bytes(home_.path() / "other.bin", 64, 'z');
             fs::rename(home_.path() / "other.bin", b);
         }, false},
        {"key b moved into the second stick's folder", [&] {
             // ZEVO_USB_2 is the other accepted place for key B, so the same bytes are found again
             // and the pair still matches the record.
             fs::create_directories(volume("STICK") / "ZEVO_USB_2");
             fs::rename(b, volume("STICK") / "ZEVO_USB_2" / "master_key_b.bin");
         }, true},
        {"the stick's folder gone", [&] { fs::remove_all(volume("STICK")); }, false},
        {"the enrolment record replaced", [&] {
             // Ten 'x' bytes match no pair. A damaged record has to keep the lock closed rather
             // than count as absent and lead to a new enrolment.
             write_bytes(home_.zevo_dir() / memory::usb_enrolment_file_name(), 10, 'x');
         }, false},
    };
    for (const auto& c : cases) {
        // Needed after the row that moves key B: insert_keys does not touch ZEVO_USB_2, so the
        // moved copy would otherwise stay behind.
        fs::remove_all(volume("STICK"));
        insert_keys('a', 'b');
        ASSERT_TRUE(CryptoShield::usb_key_material()) << c.name;
        // The first read enrols the pair. The second repeats it with nothing changed, so a result
        // kept from an earlier read would be in play when the change comes.
        ASSERT_TRUE(CryptoShield::usb_key_material()) << c.name;
        c.change();
        auto material = CryptoShield::usb_key_material();
        EXPECT_EQ(material.has_value(), c.opens) << c.name;
        if (material)
            EXPECT_EQ(std::string(material->bytes.begin(), material->bytes.end()),
                      std::string(64, 'a') + std::string(64, 'b'))
                << c.name;
        // Lets the next row enrol afresh; the junk record of the replacing row would block a row
        // added after it.
        fs::remove(home_.zevo_dir() / memory::usb_enrolment_file_name());
    }
}

// Each row starts from a fresh data folder, runs its steps and checks the
// lock after each one.
TEST_F(ShieldTest, EnrolmentSurvivesTheMachineAndIsMadeOnlyFromSticks) {
    // Steps build on each other: stick files stay until a later step overwrites or removes them,
    // while the override lasts for one step, because ZEVO_ALLOW_ENV_KEYS is unset after each
    // check.
    enum class Step { Sticks, OtherSticks, NoSticks, OverrideOther, MachineChanges, RemoveEnrolment };
    struct Case {
        const char* name;
        std::vector<std::pair<Step, bool>> steps;  // step, lock opens afterwards
    };
    // In the override-only row the pair 'o', 'p' opens the lock while there is no record and
    // leaves none behind. The sticks then enrol 'a', 'b', so the same override is refused at the
    // end of the row. In the last row the removed record lets 'x', 'y' enrol, and then the
    // original pair is the one refused.
    const std::vector<Case> cases = {
        {"fingerprint changed", {{Step::Sticks, true}, {Step::MachineChanges, true}}},
        {"override-only pair is not enrolled",
         {{Step::OverrideOther, true}, {Step::Sticks, true}, {Step::NoSticks, false}, {Step::OverrideOther, false}}},
        {"a third pair", {{Step::Sticks, true}, {Step::OtherSticks, false}, {Step::OverrideOther, false}}},
        {"enrolment file removed",
         {{Step::Sticks, true}, {Step::RemoveEnrolment, false}, {Step::OtherSticks, true}, {Step::Sticks, false}}},
    };
    const fs::path o = home_.path() / "o.bin", p = home_.path() / "p.bin";
    write_bytes(o, 64, 'o');
    write_bytes(p, 64, 'p');
    for (const auto& c : cases) {
        TempHome home;
        // Taken from the inner home, so a row starts without a record. The override files o and p
        // live in the fixture's home_ and stay available to all rows.
        const fs::path enrolment = home.zevo_dir() / memory::usb_enrolment_file_name();
        platform::set_machine_id_override(std::optional<std::string>("machine-1"));
        unsetenv("ZEVO_ALLOW_ENV_KEYS");
        fs::remove_all(roots_ / "STICK");
        for (const auto& [step, opens] : c.steps) {
            switch (step) {
                case Step::Sticks: insert_keys('a', 'b'); break;
                case Step::OtherSticks: insert_keys('x', 'y'); break;
                case Step::NoSticks: fs::remove_all(roots_ / "STICK"); break;
                case Step::OverrideOther:
                    // With the sticks gone, only the override can supply a pair.
                    fs::remove_all(roots_ / "STICK");
                    setenv("ZEVO_ALLOW_ENV_KEYS", "1", 1);
                    setenv("ZEVO_KEY_A_PATH", o.c_str(), 1);
                    setenv("ZEVO_KEY_B_PATH", p.c_str(), 1);
                    break;
                case Step::MachineChanges:
                    // The sticks stay in place; a record that depended on the machine id would
                    // stop matching at this step.
                    platform::set_machine_id_override(std::optional<std::string>("machine-2"));
                    break;
                case Step::RemoveEnrolment:
                    fs::remove(enrolment);
                    // The sticks have to go as well, or the check after this step would enrol them
                    // again and open the lock.
                    fs::remove_all(roots_ / "STICK");
                    break;
            }
            EXPECT_EQ(CryptoShield::check_dual_usb_keys(), opens) << c.name << ", step " << static_cast<int>(step);
            // Limited to steps where the override opens the lock; where it is refused, a record
            // made from sticks is already there.
            if (step == Step::OverrideOther && opens) EXPECT_FALSE(fs::exists(enrolment)) << c.name;
            unsetenv("ZEVO_ALLOW_ENV_KEYS");
        }
        // The record holds no key bytes and no machine-bound MAC.
        if (fs::exists(enrolment)) EXPECT_EQ(base::read_file(enrolment)->rfind("v2:", 0), 0u) << c.name;
    }
    // MemoryTest::TearDown does not reset the machine id, so a fake one would otherwise carry over
    // into later tests.
    platform::set_machine_id_override(std::nullopt);
}

// An enrolment written by an older node (an HMAC under the machine key) still
// opens the lock for its pair and is rewritten in the machine-free form.
TEST_F(ShieldTest, OlderEnrolmentRecordIsCarriedOver) {
    // Builds the older record by hand: HMAC-SHA256 under the v1 memory key over this label and
    // then the 128 key bytes, stored as hexadecimal text.
    const std::string label = "zevo usb key enrolment";
    const std::string pair = std::string(64, 'a') + std::string(64, 'b');
    const auto& key = memory::mem_key_v1();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    // Feeding label and pair in two updates gives the same MAC as one update over their
    // concatenation; nothing separates the two parts.
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&st, mac);
    const fs::path enrolment = home_.zevo_dir() / memory::usb_enrolment_file_name();
    memory::ensure_zevo_dir();
    ASSERT_TRUE(base::write_file_atomic(enrolment, base::hex_encode(std::string_view(reinterpret_cast<char*>(mac), sizeof mac)),
                                        base::FileMode::Private));
    // A wrong pair goes first to show that the old record is really compared, not just replaced by
    // whichever sticks are present.
    insert_keys('x', 'y');
    EXPECT_FALSE(CryptoShield::check_dual_usb_keys());
    insert_keys('a', 'b');
    EXPECT_TRUE(CryptoShield::check_dual_usb_keys());
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // text has this prefix.
    EXPECT_EQ(base::read_file(enrolment)->rfind("v2:", 0), 0u);
    // This check compares the pair with the rewritten record, where the one before it still
    // started from the old MAC.
    EXPECT_TRUE(CryptoShield::check_dual_usb_keys());
}

TEST_F(ShieldTest, EnvironmentOverrideValues) {
    const fs::path a = home_.path() / "a.bin", b = home_.path() / "b.bin", small = home_.path() / "s.bin";
    write_bytes(a, 64, 'a');
    write_bytes(b, 64, 'b');
    write_bytes(small, 63, 'b');
    struct Case {
        const char* allow;  // nullptr: unset
        fs::path key_b;
        bool passes;
    };
    // Only the exact text "1" switches the override on; "01" and "1 " with a trailing space are
    // refused although both files are good. The last two rows keep "1" and spoil key B instead,
    // once by a single byte and once by a missing file.
    const std::vector<Case> cases = {
        {"1", b, true},     {"true", b, false}, {"01", b, false}, {"1 ", b, false},
        {"", b, false},     {nullptr, b, false}, {"1", small, false}, {"1", home_.path() / "missing", false},
    };
    for (const auto& c : cases) {
        // An empty string is a variable that is set but blank, a separate case from nullptr, which
        // has to go through unsetenv because setenv needs a real string.
        if (c.allow) setenv("ZEVO_ALLOW_ENV_KEYS", c.allow, 1);
        else unsetenv("ZEVO_ALLOW_ENV_KEYS");
        setenv("ZEVO_KEY_A_PATH", a.c_str(), 1);
        setenv("ZEVO_KEY_B_PATH", c.key_b.c_str(), 1);
        EXPECT_EQ(CryptoShield::check_dual_usb_keys(), c.passes) << (c.allow ? c.allow : "unset") << " " << c.key_b;
        // The override unlocks but gives no key material.
        EXPECT_FALSE(CryptoShield::usb_key_material());
    }
    // The switch and key A's path are valid here, so the refusal comes from the missing path for B
    // alone.
    setenv("ZEVO_ALLOW_ENV_KEYS", "1", 1);
    unsetenv("ZEVO_KEY_B_PATH");
    EXPECT_FALSE(CryptoShield::check_dual_usb_keys());
}

TEST(IoregParseTest, Lines) {
    using platform::parse_ioreg_platform_uuid;
    struct Case {
        std::string output;
        std::optional<std::string> expected;
    };
    // The first line holding the property decides. Its value is the text after the last "=",
    // without surrounding white space and quotes, so a=b= "c" gives c. A found but empty value is
    // "", which differs from std::nullopt for no such line.
    const std::vector<Case> cases = {
        {"+-o J314sAP  <class IOPlatformExpertDevice>\n  {\n    \"IOPlatformUUID\" = \"1A2B3C4D-0000-1111-2222-333344445555\"\n  }\n",
         "1A2B3C4D-0000-1111-2222-333344445555"},
        {"    \"IOPlatformUUID\" = \"ABC\"\r\n", "ABC"},
        {"\"IOPlatformSerialNumber\" = \"X\"\n\"IOPlatformUUID\" = \"first\"\n\"IOPlatformUUID\" = \"second\"\n",
         "first"},
        {"  \"IOPlatformUUID\" = a=b=  \"c\"  \n", "c"},
        {"\"IOPlatformUUID\" = \"\"\n", ""},
        {"\"IOPlatformUUID\"\n", "IOPlatformUUID"},  // no "=": the whole line
        {"no such line\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ioreg_platform_uuid(c.output), c.expected) << c.output;
}

// Built on the plain gtest fixture because MemoryTest::SetUp would initialise the memory stores,
// which these tests do not need.
class FingerprintTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a fake id cannot reach the next test.
    void TearDown() override { platform::set_machine_id_override(std::nullopt); }
    TempHome home_;
};

TEST_F(FingerprintTest, PlatformIdFirst) {
    platform::set_machine_id_override(std::optional<std::string>("machine-1"));
    EXPECT_EQ(CryptoShield::get_system_fingerprint(), "machine-1");
    // While the platform gives an id, the fallback file must not be created.
    EXPECT_FALSE(fs::exists(home_.zevo_dir() / "hardware_fingerprint.uuid"));
}

TEST_F(FingerprintTest, FileFallbackAndEmptyTreatedAsAbsent) {
    // An optional that holds an empty string plays a platform with no usable id; std::nullopt
    // would instead remove the override.
    platform::set_machine_id_override(std::optional<std::string>());
    const fs::path file = home_.zevo_dir() / "hardware_fingerprint.uuid";
    // write_bytes is used for its side effect of creating the parent folder, which std::ofstream
    // does not do.
    write_bytes(file, 0);
    std::ofstream(file) << "abc-uuid\n";
    EXPECT_EQ(CryptoShield::get_system_fingerprint(), "abc-uuid");
    // Only white space: a new UUID replaces it; SHA-256 of "" is no key.
    std::ofstream(file) << " \n\t";
    const std::string fresh = CryptoShield::get_system_fingerprint();
    // A UUID in text form has 36 characters, and index 14, after 8 + 1 + 4 + 1 characters, is its
    // version digit; 4 marks a random one.
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(fresh[14], '4');
    EXPECT_EQ(base::read_trimmed(file), fresh);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file was first made by an ordinary stream with default permissions, so writing the new
    // UUID must also narrow them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(CryptoShield::get_system_fingerprint(), fresh);
}

TEST_F(FingerprintTest, NewFingerprintCreatesPrivateFolder) {
    platform::set_machine_id_override(std::optional<std::string>());
    const std::string fp = CryptoShield::get_system_fingerprint();
    EXPECT_EQ(base::read_trimmed(home_.zevo_dir() / "hardware_fingerprint.uuid"), fp);
    struct stat st {};
    ASSERT_EQ(::stat(home_.zevo_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FingerprintTest, KeyIsSha256OfFingerprint) {
    platform::set_machine_id_override(std::optional<std::string>("abc"));
    const auto key = CryptoShield{}.derive_polymorphic_key();
    // This is the well-known SHA-256 test vector for "abc", so the expected key does not come from
    // the code under test. Hashing a trailing newline along with the id would give a different
    // digest.
    EXPECT_EQ(base::hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), 32)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zevo::testing
