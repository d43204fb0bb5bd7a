/*
 * Checks how signing keys are kept as files in the data folder: created on first use, loaded again
 * afterwards, and replaced or refused when the file is not acceptable. A malformed file gives way
 * to a new key, whereas a link, a folder or another user's file is an error and stays in place.
 * Each test works under its own temporary home, so no key carries over from one test to the next.
 * Manifest signing appears too, because it depends on the same key file.
 */
#include "shards/key_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "shards/signed_manifest.hpp"
#include "shards/vip_credential.hpp"
#include "support/temp_home.hpp"

namespace zevo::shards {
namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no defined order; hidden names such as the lock file are
// included.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives the 32 raw key bytes, not hex text, which is enough for comparing keys but not for
// printing.
std::string pubkey_hex(const Ed25519Key& k) {
    return std::string(reinterpret_cast<const char*>(k.public_key.data()), 32);
}

TEST(KeyFiles, MissingFileIsCreatedPrivateAndReusedAfterwards) {
    testing::TempHome home;
    auto first = load_or_create_named_key("vip_signing_key.bin");
    ASSERT_TRUE(first.ok()) << first.error();
    const fs::path path = home.zevo_dir() / "vip_signing_key.bin";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    auto again = load_or_create_named_key("vip_signing_key.bin");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(pubkey_hex(*first), pubkey_hex(*again));
    fs::remove(path);
    auto fresh = load_or_create_named_key("vip_signing_key.bin");
    ASSERT_TRUE(fresh.ok());
    // Once the file is deleted the old key is gone for good: the next call makes a different one.
    EXPECT_NE(pubkey_hex(*first), pubkey_hex(*fresh));
}

TEST(KeyFiles, MalformedFileIsKeptAsideNotLost) {
    testing::TempHome home;
    fs::create_directories(home.zevo_dir());
    const fs::path path = home.zevo_dir() / "vip_signing_key.bin";
    // 31 bytes, one short of the 32 a key file holds.
    const std::string old(31, 'k');
    std::ofstream(path, std::ios::binary) << old;
    // The plain read reports no key and leaves the file alone; only the load_or_create call below
    // moves it aside.
    EXPECT_FALSE(read_named_key("vip_signing_key.bin").has_value());
    auto key = load_or_create_named_key("vip_signing_key.bin");
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(fs::file_size(path), 32u);
    fs::path aside;
    // The text after ".bad-" is not fixed, so the file is found by its prefix.
    for (const auto& e : fs::directory_iterator(home.zevo_dir()))
        if (e.path().filename().string().starts_with("vip_signing_key.bin.bad-")) aside = e.path();
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(base::read_file(aside).value(), old);
}

TEST(KeyFiles, LinksAndForeignFilesAreRefused) {
    testing::TempHome home;
    fs::create_directories(home.zevo_dir());
    const fs::path path = home.zevo_dir() / "manifest_signing_key.bin";
    const fs::path target = home.path() / "elsewhere.bin";
    // The target has the right length for a key, so the refusal must come from the link itself and
    // not from its content.
    std::ofstream(target, std::ios::binary) << std::string(32, 'x');
    fs::create_symlink(target, path);
    auto linked = load_or_create_named_key("manifest_signing_key.bin");
    ASSERT_FALSE(linked.ok());
    EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();
    EXPECT_TRUE(fs::is_symlink(path));
    // Signing goes through the same key file, so it fails as well and reports the cause with an
    // "io: " prefix.
    auto signed_record = sign_manifest("flux1-dev");
    ASSERT_FALSE(signed_record.ok());
    EXPECT_TRUE(signed_record.error().starts_with("io: ")) << signed_record.error();

    fs::remove(path);
    fs::create_directory(path);
    auto folder = load_or_create_named_key("manifest_signing_key.bin");
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find("not a regular file"), std::string::npos) << folder.error();

    // Giving a file to another user normally needs root, so this part is passed over in ordinary
    // runs.
    if (::geteuid() == 0) {
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << std::string(32, 'y');
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        auto foreign = load_or_create_named_key("manifest_signing_key.bin");
        ASSERT_FALSE(foreign.ok());
        EXPECT_NE(foreign.error().find("owned by another user"), std::string::npos) << foreign.error();
    }
}

TEST(KeyFiles, ConcurrentFirstUsersShareOneKey) {
    testing::TempHome home;
    constexpr int kUsers = 20;
    // Sized up front so that each thread writes only its own slot and needs no lock.
    std::vector<std::string> keys(kUsers);
    std::vector<SignedManifest> records(kUsers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUsers; ++i) {
        threads.emplace_back([&, i] {
            auto key = load_or_create_named_key("manifest_signing_key.bin");
            if (!key) return;
            keys[i] = pubkey_hex(*key);
            auto r = sign_manifest_with_key("qwen25-vl-7b", *key);
            if (r) records[i] = *r;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
    // If no thread had obtained a key, the set above would still have size 1, holding just the
    // empty string.
    EXPECT_FALSE(keys[0].empty());
    for (const auto& r : records) EXPECT_TRUE(verify_signed_manifest(r).ok());
    // Nothing but the key and its lock file is left in the data folder.
    EXPECT_EQ(names_in(home.zevo_dir()),
              (std::vector<std::string>{".manifest_signing_key.bin.lock", "manifest_signing_key.bin"}));
}

TEST(KeyFiles, HybridIdentityIsStableAndReplacedWhenMalformed) {
    testing::TempHome home;
    auto first = load_or_create_hybrid_identity("manifest_hsign_key.bin");
    ASSERT_TRUE(first.ok()) << first.error();
    auto again = load_or_create_hybrid_identity("manifest_hsign_key.bin");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(first->public_key(), again->public_key());
    EXPECT_EQ(read_hybrid_public_key("manifest_hsign_key.bin"), first->public_key());

    const fs::path path = home.zevo_dir() / "manifest_hsign_key.bin";
    auto bytes = base::read_file(path).value();
    bytes[40] ^= 1;  // the public part no longer matches the secret part
    ASSERT_TRUE(base::write_file_atomic(path, bytes, base::FileMode::Private).ok());
    // The length is unchanged, so the file is rejected because its two halves disagree, not
    // because of its size.
    EXPECT_FALSE(read_hybrid_public_key("manifest_hsign_key.bin").has_value());
    auto replaced = load_or_create_hybrid_identity("manifest_hsign_key.bin");
    ASSERT_TRUE(replaced.ok());
    EXPECT_NE(replaced->public_key(), first->public_key());
}

TEST(KeyFiles, OwnerLinesSkipCommentsAndFilesOthersCouldWrite) {
    testing::TempHome home;
    fs::create_directories(home.zevo_dir());
    const fs::path path = home.zevo_dir() / "trusted.txt";
    // Covers a comment, an empty line, and blanks with a carriage return to be trimmed; letter
    // case and the space inside "DEF 123" must survive.
    std::ofstream(path) << "# keys\n\n  abc  \r\nDEF 123\n";
    // Sets the mode outright, so the result does not depend on the umask of the test run.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_owner_lines(path), (std::vector<std::string>{"abc", "DEF 123"}));
    // Write permission for others makes the whole file count as empty, although its lines are
    // unchanged.
    fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
    EXPECT_TRUE(read_owner_lines(path).empty());
    EXPECT_TRUE(read_owner_lines(home.zevo_dir() / "missing.txt").empty());
}

}  // namespace
}  // namespace zevo::shards
