/*
 * Checks the weights folder under the home directory: listing it, filling it with placeholders,
 * emptying it, storing bytes fetched from a peer and reading shards out for one. The tests work on
 * real files in a temporary home and look at the disk as well as at the returned value, so
 * leftovers, links, file modes and untouched files count as results. Cases that need a failing
 * disk are made with a plain file in the folder's place or with permissions taken away.
 */
#include "shards/weights.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "shards/expert_stubs.hpp"
#include "support/temp_home.hpp"

namespace zevo::shards {
namespace {

namespace fs = std::filesystem;

// Creates or truncates the file; its folder must exist. The temporary stream closes at the end of
// the statement, so the data is in the file before the next step.
void write(const fs::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary) << data;
}

// Runs `check` in a child process that has become the unprivileged user
// "nobody" (root ignores folder permissions); its exit status is the answer.
// The child owns nothing: `tree` is handed to that user first.
template <class Check>
bool passes_as_other_user(const fs::path& tree, Check check) {
    // `lchown` changes a link itself and not its target, and the iterator doesn't descend into
    // linked folders, so nothing outside the tree changes hands.
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (::lchown(e.path().c_str(), 65534, 65534) != 0) return false;
    // The iterator leaves out the root of the tree, so it is handed over separately.
    if (::lchown(tree.c_str(), 65534, 65534) != 0) return false;
    const pid_t pid = ::fork();
    // The child leaves through `_exit`, which skips destructors and exit handlers; otherwise it
    // could clean up things the parent still uses. A gtest failure recorded here would be lost
    // with the child, so `check` has to answer with a bool.
    if (pid == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a child killed by a signal and a nonzero exit all count as false.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sorted, because a directory iterator gives entries in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(LocalWeights, ListingKeepsWeightNamedRegularFilesOnly) {
    testing::TempHome home;
    const fs::path dir = home.zevo_dir() / "weights";
    EXPECT_TRUE(get_local_weights_internal().empty());
    EXPECT_TRUE(fs::is_directory(dir));  // created by the first listing

    // `notes.txt` has no weight name and `Model.GGUF` fails because the suffix is matched with its
    // case. The folder and the link below have fitting names but are not regular files.
    write(dir / "notes.txt", "x");
    write(dir / "expert-1.bin", "x");
    write(dir / "model.gguf", "x");
    write(dir / "Model.GGUF", "x");
    fs::create_directory(dir / "x.safetensors");
    fs::create_symlink(dir / "model.gguf", dir / "link.gguf");
    auto listed = get_local_weights_internal();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"expert-1.bin", "model.gguf"}));
}

TEST(LocalWeights, HomeRulesOfTheTwoFolders) {
    testing::TempHome home;
    EXPECT_EQ(weights_dir(), home.zevo_dir() / "weights");
    EXPECT_EQ(local_weights_dir(), home.zevo_dir() / "weights");
    // Without HOME both follow the account's home; USERPROFILE plays no part.
    testing::WithoutHome no_home(fs::path("/account"));
    ::setenv("USERPROFILE", "/profile", 1);
    // The same calls gave the temporary home above, so the folder is worked out anew on each call
    // and not remembered.
    EXPECT_EQ(weights_dir(), fs::path("/account") / ".zevo" / "weights");
    EXPECT_EQ(local_weights_dir(), fs::path("/account") / ".zevo" / "weights");
    ::unsetenv("USERPROFILE");
}

TEST(LocalWeights, AllocateWritesThePlaceholderInRangeOnly) {
    testing::TempHome home;
    const fs::path dir = home.zevo_dir() / "weights";
    // 1999 is the last valid id, since 2000 shards count from 0. The repeated call shows that an
    // existing placeholder is no error.
    ASSERT_TRUE(allocate_local_weight(1999).ok());
    ASSERT_TRUE(allocate_local_weight(1999).ok());
    EXPECT_EQ(base::read_file(dir / "deepseek-v4-shard-1999.safetensors").value(), "ZEVO_SECURE_TENSOR_WEIGHT_PAYLOAD");
    // One name after two writes: no temporary file is left in the folder.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"deepseek-v4-shard-1999.safetensors"});

    auto refused = allocate_local_weight(2000);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "shard id 2000 out of range (manifest has 2000)");
    EXPECT_EQ(names_in(dir).size(), 1u);

    // A link in place of the shard file is replaced, not written through.
    const fs::path outside = home.path() / "outside.txt";
    write(outside, "keep");
    fs::create_symlink(outside, dir / shard_file_name(0));
    ASSERT_TRUE(allocate_local_weight(0).ok());
    // Had the write followed the link, this file would now hold the placeholder.
    EXPECT_EQ(base::read_file(outside).value(), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / shard_file_name(0)));
}

TEST(LocalWeights, AllocateReportsAFailedWrite) {
    testing::TempHome home;
    fs::create_directories(home.zevo_dir());
    // A plain file holds the folder's name, so the folder can't be created and the system's own
    // error text must reach the caller.
    write(home.zevo_dir() / "weights", "a file where the folder should be");
    auto st = allocate_local_weight(3);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Failed to allocate weight: Not a directory");
}

TEST(LocalWeights, PurgeEmptiesTheFolderAndReportsFailure) {
    testing::TempHome home;
    const fs::path dir = home.zevo_dir() / "weights";
    EXPECT_TRUE(purge_local_weights().ok());  // nothing there: nothing changes
    EXPECT_FALSE(fs::exists(dir));

    ASSERT_TRUE(allocate_local_weight(5).ok());
    // Purging has to remove nested folders too, not just the files at the top.
    fs::create_directories(dir / "sub" / "deeper");
    EXPECT_TRUE(purge_local_weights().ok());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));

    // A folder that cannot be written: the failure is reported. As root the
    // case runs as another user, since root writes anywhere.
    ASSERT_TRUE(allocate_local_weight(5).ok());
    // Returns a bool instead of using EXPECT, because it may run in the forked child, whose
    // failures the parent's gtest does not see.
    const auto purge_fails = [&] {
        // Removing an entry needs write permission on the folder that holds it, so both the
        // weights folder and its parent are closed to writing. Execute permission stays, or the
        // paths could not be reached at all.
        fs::permissions(home.zevo_dir(), fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        auto st = purge_local_weights();
        // Permissions come back before the result is worked out, so the temporary home can be
        // removed afterwards.
        fs::permissions(home.zevo_dir(), fs::perms::owner_all);
        fs::permissions(dir, fs::perms::owner_all);
        // The shard must still be there: a purge that reports failure here has not deleted it.
        return !st.ok() && st.error().starts_with("Failed to purge weights: ") && fs::exists(dir / shard_file_name(5));
    };
    if (::geteuid() == 0)
        EXPECT_TRUE(passes_as_other_user(home.path(), purge_fails));
    else
        EXPECT_TRUE(purge_fails());
}

TEST(LocalWeights, PickPeerTakesTheSmallestId) {
    EXPECT_EQ(pick_peer({"b", "a", "c"}), "a");
    // The comparison goes by bytes, so "A" (0x41) comes before "z" (0x7A).
    EXPECT_EQ(pick_peer({"12D3KooWz", "12D3KooWA"}), "12D3KooWA");
    EXPECT_FALSE(pick_peer({}).has_value());
}

TEST(LocalWeights, ReclaimErrorTexts) {
    EXPECT_EQ(ReclaimError::not_in_manifest(2000).display(), "shard 2000 not in manifest");
    EXPECT_EQ(ReclaimError::no_peers(7).display(), "no peers advertise shard 7");
    EXPECT_EQ(ReclaimError::transport("swarm channel closed: channel closed").display(),
              "transport: swarm channel closed: channel closed");
    EXPECT_EQ(ReclaimError::hash_mismatch("aa", "bb").display(), "hash mismatch: expected aa, got bb");
    EXPECT_EQ(ReclaimError::io("No space left on device").display(), "io: No space left on device");
}

TEST(ShardStaging, OnlyBytesMatchingTheContentDigestAreStored) {
    testing::TempHome home;
    const fs::path dir = weights_dir();
    // Taken for shard 7 but also expected for shards 8 and 9 below: these shards share the digest
    // of the placeholder text.
    const std::string digest = *content_digest_for("deepseek-v4", 7);

    struct Row {
        const char* name;
        std::string bytes;
        std::uint32_t shard;
        std::string error;  // empty: stored
    };
    // The first row must store its file, as the later rows count on finding just that one. Empty
    // bytes get the ordinary hash mismatch, and an id outside the manifest is refused even with
    // the right bytes.
    const Row rows[] = {
        {"placeholder", std::string(kPlaceholderWeight), 7, ""},
        {"file-name text", shard_file_name(8), 8, "hash mismatch: expected " + digest + ", got "},
        {"empty", "", 9, "hash mismatch: expected " + digest + ", got "},
        {"outside the manifest", std::string(kPlaceholderWeight), 2000, "shard 2000 not in manifest"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto out = store_fetched_shard(dir, "deepseek-v4", r.shard, r.bytes);
        if (r.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<StoredShard>(out));
            const auto& stored = std::get<StoredShard>(out);
            EXPECT_EQ(stored.path, dir / shard_file_name(r.shard));
            EXPECT_EQ(stored.digest, digest);
            EXPECT_EQ(base::read_file(stored.path).value(), r.bytes);
            struct stat st {};
            ASSERT_EQ(::stat(stored.path.c_str(), &st), 0);
            // The mask keeps the permission bits: the owner may read and write, others nothing.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            ASSERT_TRUE(std::holds_alternative<ReclaimError>(out));
            // Compared as a prefix, because a mismatch message ends with the digest of the bytes
            // received.
            EXPECT_TRUE(std::get<ReclaimError>(out).display().starts_with(r.error)) << std::get<ReclaimError>(out).display();
            EXPECT_FALSE(fs::exists(dir / shard_file_name(r.shard)));
        }
        // No staging file stays beside the folder, whatever happened.
        for (const auto& e : fs::directory_iterator(home.zevo_dir()))
            EXPECT_EQ(e.path().filename(), "weights") << e.path();
        // The rows share the folder, so a refused shard must leave the first row's file as its one
        // entry.
        EXPECT_EQ(names_in(dir).size(), 1u);
    }
}

TEST(ShardStaging, AFolderThatCannotBeMadeIsAnIoErrorWithoutLeftovers) {
    testing::TempHome home;
    fs::create_directories(home.zevo_dir());
    write(weights_dir(), "a file where the folder should be");
    auto out = store_fetched_shard(weights_dir(), "deepseek-v4", 7, kPlaceholderWeight);
    ASSERT_TRUE(std::holds_alternative<ReclaimError>(out));
    EXPECT_TRUE(std::get<ReclaimError>(out).display().starts_with("io: ")) << std::get<ReclaimError>(out).display();
    // Looks in the parent folder, where a staging file would lie.
    EXPECT_EQ(names_in(home.zevo_dir()), std::vector<std::string>{"weights"});
}

TEST(ShardServing, OnlySmallRegularFilesInsideTheFolderAreRead) {
    testing::TempHome home;
    const fs::path dir = weights_dir();
    fs::create_directories(dir);
    write(dir / shard_file_name(1), kPlaceholderWeight);
    write(home.path() / "secret-shard-0001.safetensors", "secret");
    // The name fits and lies inside the folder, but the link leads outside, so it must be answered
    // like an absent shard.
    fs::create_symlink(home.path() / "secret-shard-0001.safetensors", dir / shard_file_name_for("linked", 1));
    {
        std::ofstream big(dir / shard_file_name(2), std::ios::binary);
        big.seekp(static_cast<std::streamoff>(kMaxShardAnswerBytes));
        big.put('x');  // one byte over the cap, sparse
    }
    {
        std::ofstream exact(dir / shard_file_name(3), std::ios::binary);
        // Writing the last byte at offset cap minus 1 gives a file of exactly the cap, the largest
        // size that is still served.
        exact.seekp(static_cast<std::streamoff>(kMaxShardAnswerBytes - 1));
        exact.put('x');
    }
    fs::create_directory(dir / shard_file_name(4));

    struct Row {
        std::string model;
        std::uint32_t shard;
        std::optional<ServeRefusal> refusal;
    };
    // A folder, a link and an absent file share the answer Missing. The names with a separator or
    // a line break, the empty name and the one of 129 characters get BadModel instead, so they are
    // refused for the name itself.
    const Row rows[] = {
        {"deepseek-v4", 1, std::nullopt},
        {"deepseek-v4", 3, std::nullopt},
        {"deepseek-v4", 2, ServeRefusal::TooLarge},
        {"deepseek-v4", 4, ServeRefusal::Missing},
        {"deepseek-v4", 5, ServeRefusal::Missing},
        {"linked", 1, ServeRefusal::Missing},
        {"../secret", 1, ServeRefusal::BadModel},
        {"a/b", 1, ServeRefusal::BadModel},
        {"a\\b", 1, ServeRefusal::BadModel},
        {"a\nb", 1, ServeRefusal::BadModel},
        {"", 1, ServeRefusal::BadModel},
        {std::string(129, 'm'), 1, ServeRefusal::BadModel},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model + " " + std::to_string(r.shard));
        auto out = read_shard_for_peer(dir, r.model, r.shard);
        if (r.refusal) {
            ASSERT_TRUE(std::holds_alternative<ServeRefusal>(out));
            EXPECT_EQ(std::get<ServeRefusal>(out), *r.refusal);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(out));
            // Size is enough here; the content is compared once, after the loop, on the small
            // file.
            EXPECT_EQ(std::get<std::string>(out).size(), fs::file_size(dir / shard_file_name_for(r.model, r.shard)));
        }
    }
    EXPECT_EQ(std::get<std::string>(read_shard_for_peer(dir, "deepseek-v4", 1)), kPlaceholderWeight);
}

}  // namespace
}  // namespace zevo::shards
