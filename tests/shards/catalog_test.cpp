// The shard catalog. Manifest reading: the fast reader of the plain form
// gives exactly the answers of the strict reader, on hand-picked texts and on
// every single-byte change of a plain manifest. Then loading, the registry,
// names and the catalog listing.
#include "shards/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/time_fmt.hpp"
#include "shard_test_support.hpp"
#include "support/temp_home.hpp"

namespace {

using zevo::shards::Manifest;
using zevo::shards::parse_manifest;
using zevo::shards::parse_manifest_general;

// Flattens a result into one string, so that a single comparison covers the fields of the
// manifest, its aux files and its parts, or the error text. Two readers that both fail must
// therefore also fail with the same message.
std::string describe(const zevo::Result<Manifest>& r) {
    if (!r) return "error: " + r.error();
    const Manifest& m = *r;
    std::string out = m.model_id + "|" + m.hf_repo + "|" + m.base_url + "|" + std::to_string(m.shard_size_bytes) + "|" +
                      std::to_string(m.total_parts) + "|" + std::to_string(m.total_bytes);
    for (const auto& a : m.aux_files) out += "\naux " + a.name + "|" + a.url + "|" + std::to_string(a.bytes) + "|" + a.sha256;
    for (const auto& p : m.parts)
        out += "\npart " + p.shard_id + "|" + p.file + "|" + p.url + "|" + std::to_string(p.start) + "|" +
               std::to_string(p.end) + "|" + std::to_string(p.bytes) + "|" + p.file_sha256 + "|" +
               std::to_string(p.file_bytes) + "|" + p.blake3;
    return out;
}

// The first part carries the optional file_sha256 and file_bytes and the second leaves them out,
// so changes to this text exercise both shapes. "end" is inclusive: 0 to 999 is 1000 bytes.
const std::string PLAIN =
    R"({"model_id":"coder-7b","hf_repo":"org/coder","total_parts":2,"total_bytes":2000,"shard_size_bytes":1000,)"
    R"("aux_files":[{"name":"tokenizer.json","url":"https://h.example/t","bytes":12,"sha256":"ab"}],)"
    R"("parts":[{"shard_id":"coder-7b#0","file":"m.gguf","url":"https://h.example/m","start":0,"end":999,)"
    R"("bytes":1000,"file_sha256":"aa","file_bytes":2000},)"
    R"({"shard_id":"coder-7b#1","file":"m.gguf","url":"https://h.example/m","start":1000,"end":1999,"bytes":1000}]})";

TEST(ManifestReading, PlainReaderAnswersAsTheGeneralParse) {
    const std::vector<std::string> texts = {
        PLAIN,
        " \n\t" + PLAIN + "\r\n ",
        R"({"model_id":"m","total_parts":0,"parts":[]})",
        R"({"parts":[],"total_parts":4294967295,"model_id":"m","extra":null,"flag":true,"note":"x","n":7})",
        R"({"model_id":"m","total_parts":4294967296,"parts":[]})",     // out of range for the count
        R"({"model_id":"m","total_parts":18446744073709551616,"parts":[]})",  // beyond 64 bits
        R"({"model_id":"m","total_parts":-1,"parts":[]})",
        R"({"model_id":"m","total_parts":1.0,"parts":[]})",
        R"({"model_id":"m","total_parts":1e2,"parts":[]})",
        R"({"model_id":"m","total_parts":01,"parts":[]})",
        R"({"model_id":"m","model_id":"n","total_parts":1,"parts":[]})",  // the later value wins
        R"({"model_id":"m","total_parts":1,"parts":[],"x":1,"x":2})",
        R"({"model_id":"caf\u00e9","total_parts":1,"parts":[]})",
        R"({"model_id":"café","total_parts":1,"parts":[]})",
        R"({"model_id":"a\"b","total_parts":1,"parts":[]})",
        R"({"model_id":"m","total_parts":1,"parts":[],"nested":{"a":1}})",
        R"({"model_id":"m","total_parts":1,"parts":[{"shard_id":"s","file":"f","url":"u","start":0,"end":0,"bytes":1,"blake3":"AB"}]})",
        R"({"model_id":"m","total_parts":1,"parts":[{"shard_id":"s","file":"f","url":"u","start":0,"end":0,"bytes":1,"blake3":5}]})",
        R"({"model_id":"m","total_parts":1})",
        R"({"total_parts":1,"parts":[]})",
        R"({"model_id":7,"total_parts":1,"parts":[]})",
        R"({"model_id":"m","total_parts":1,"parts":{}})",
        R"({"model_id":"m","total_parts":1,"parts":[1]})",
        R"({"model_id":"m","total_parts":1,"parts":[{"shard_id":"s","file":"f","url":"u","start":0,"end":1}]})",
        R"({"model_id":"m","total_parts":1,"parts":[],"aux_files":[{"name":"n"}]})",
        R"({"model_id":"m","total_parts":1,"parts":[]} x)",
        R"({"model_id":"m","total_parts":1,"parts":[],})",
        "\xEF\xBB\xBF" R"({"model_id":"m","total_parts":1,"parts":[]})",
        R"([])",
        "",
    };
    // The strict reader is the yardstick here, and the list does not say which texts are valid.
    // The expected messages and defaults are fixed in ManifestReadingDefaultsAndErrors.
    for (const auto& text : texts) EXPECT_EQ(describe(parse_manifest(text)), describe(parse_manifest_general(text))) << text;

    // Every deletion of one byte and a set of replacements at every position.
    const std::string replacements = std::string("\"\\ 1-0.e,:}]{[x~") + '\x01' + '\x1f' + '\x7f' + '\xc3';
    // Each position gets one deletion and 20 replacements. These are JSON punctuation, number
    // characters, raw control bytes that a JSON string may not contain, and 0xC3, which starts a
    // two-byte UTF-8 sequence and is invalid before the ASCII text that follows.
    for (std::size_t at = 0; at < PLAIN.size(); ++at) {
        std::string cut = PLAIN;
        cut.erase(at, 1);
        // ASSERT ends the test at the first difference; one mistake in a reader could otherwise be
        // printed for thousands of texts.
        ASSERT_EQ(describe(parse_manifest(cut)), describe(parse_manifest_general(cut))) << cut;
        for (char c : replacements) {
            std::string changed = PLAIN;
            changed[at] = c;
            ASSERT_EQ(describe(parse_manifest(changed)), describe(parse_manifest_general(changed))) << changed;
        }
    }
}

}  // namespace

namespace zevo::shards {
namespace {

using json = nlohmann::json;
using testing::ShardNode;
using testing::read_bytes;
using testing::write_bytes;

// Holds just the three required fields; leaving out any one of them is an error. Tests add to this
// text or change its id.
constexpr const char* kMinimal = R"({"model_id":"m","total_parts":1,"parts":[]})";

json minimal(const std::string& id) {
    json m = json::parse(kMinimal);
    m["model_id"] = id;
    return m;
}

// Gives each test its own home and node, and collects log lines so that tests can count warnings.
// The log sink and the clock are set through global functions and outlive the fixture, so both
// have to be cleared after each test.
class Catalog : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps every line whatever its level, so an unrelated log message would also change the
        // counts that tests check.
        log::set_sink([this](log::Level, std::string_view line) { warnings.emplace_back(line); });
    }
    void TearDown() override {
        // The sink captures this, and the fixture is destroyed after the test; a sink left in
        // place would write into a dead object.
        log::set_sink({});
        // Tests that freeze the time do not undo it themselves. GoogleTest runs TearDown after a
        // failed ASSERT too, so a frozen clock does not reach the next test.
        base::set_clock({});
    }
    zevo::testing::TempHome home;
    ShardNode node{home.path()};
    std::vector<std::string> warnings;
};

TEST_F(Catalog, LoadsJsonFilesInNameOrderAndSkipsTheRegistry) {
    // Written as b, then a, so that the sorted result cannot come from creation order.
    for (const char* id : {"b", "a"}) node.add_manifest(minimal(id));
    std::ofstream(node.paths.registry()) << R"({"a":{"added_ts":1,"mandatory":true}})";
    std::ofstream(node.paths.manifests / "c.txt") << kMinimal;
    // Both this file and c.txt hold a valid manifest, so only their names can keep them out. The
    // extension match is case-sensitive.
    std::ofstream(node.paths.manifests / "d.JSON") << kMinimal;
    auto all = load_all(node.paths);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].model_id, "a");
    EXPECT_EQ(all[1].model_id, "b");
    // The registry also ends in .json and is read like a manifest. It drops out because it has no
    // model_id, which costs one warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("[swarm_shards] manifest parse hatası \"" + node.paths.registry().string() + "\": missing field `model_id`", 0), 0u)
        << warnings[0];
    // Unchanged files are not read again: no second warning.
    (void)load_all(node.paths);
    EXPECT_EQ(warnings.size(), 1u);
    // A missing folder means an empty catalog, not an error.
    EXPECT_TRUE(load_all(ShardPaths{home.path(), home.path() / "missing"}).empty());
}

TEST_F(Catalog, ManifestReadingDefaultsAndErrors) {
    struct Case {
        std::string text;
        std::string error;  // "" when it reads
    };
    const std::string part = R"({"shard_id":"s","file":"f","url":"u","start":0,"end":1,"bytes":2})";
    // A manifest may also be an array, with fields taken by position: in the second case "r" is
    // hf_repo and 9 is total_bytes. Unknown fields are ignored, but a repeated model_id is an
    // error. 4294967296 is one more than a u32 can hold.
    const Case cases[] = {
        {R"({"model_id":"m","total_parts":1,"parts":[)" + part + "]}", ""},
        {R"(["m","r","b",5,1,9,[["x","y"]],[)" + part + "]]", ""},
        {R"({"model_id":"m","total_parts":1,"parts":[],"extra":{"deep":[1]}})", ""},
        {R"({"total_parts":1,"parts":[]})", "missing field `model_id`"},
        {R"({"model_id":"m","parts":[]})", "missing field `total_parts`"},
        {R"({"model_id":"m","total_parts":1})", "missing field `parts`"},
        {R"({"model_id":"m","model_id":"n","total_parts":1,"parts":[]})", "duplicate field `model_id`"},
        {R"({"model_id":"m","total_parts":1,"parts":[{"shard_id":"s","file":"f","url":"u","start":0,"end":1}]})",
         "missing field `bytes`"},
        {R"({"model_id":"m","total_parts":-1,"parts":[]})", "invalid value: integer `-1`, expected u32"},
        {R"({"model_id":"m","total_parts":4294967296,"parts":[]})", "invalid value: integer `4294967296`, expected u32"},
        {R"("text")", "invalid type: string \"text\", expected struct Manifest"},
        {R"({"model_id":"m","total_parts":1,"parts":[7]})", "invalid type: integer `7`, expected struct Part"},
        {R"({"model_id":"m","total_parts":1,"parts":[],"aux_files":[true]})",
         "invalid type: boolean `true`, expected struct Aux"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(m.ok()) << c.text << ": " << m.error();
        } else {
            ASSERT_FALSE(m.ok()) << c.text;
            // Compares only the start of the message, so the reader may add details such as a
            // position after it.
            EXPECT_EQ(m.error().substr(0, c.error.size()), c.error) << m.error();
        }
    }
    auto m = parse_manifest(cases[0].text);
    ASSERT_TRUE(m.ok());
    // Optional fields that are left out read as empty text, zero or an empty list, so callers
    // cannot tell a missing value from an empty one.
    EXPECT_EQ(m->hf_repo, "");
    EXPECT_EQ(m->base_url, "");
    EXPECT_EQ(m->shard_size_bytes, 0u);
    EXPECT_EQ(m->total_bytes, 0u);
    EXPECT_TRUE(m->aux_files.empty());
    EXPECT_EQ(m->parts.at(0).file_sha256, "");
    EXPECT_EQ(m->parts.at(0).file_bytes, 0u);
    auto arr = parse_manifest(cases[1].text);
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->hf_repo, "r");
    EXPECT_EQ(arr->total_bytes, 9u);
    // The aux entry ["x","y"] is positional too, and is accepted without its size and hash.
    EXPECT_EQ(arr->aux_files.at(0).url, "y");
}

TEST_F(Catalog, ManifestsNamingPathsOutsideTheirFoldersAreSkipped) {
    struct Case {
        std::string model_id;
        std::string shard_id;
    };
    // Each case is refused for one of its two ids. "_registry" is an ordinary file name, but a
    // model of that name would have the registry file as its manifest.
    const Case unsafe[] = {
        {"../../.ssh", "authorized_keys"}, {"_registry", "p"}, {".", "p"}, {"", "p"}, {"a\\b", "p"},
        {std::string("a\0b", 3), "p"},     {"m", "../x"},     {"m", "x..y"}, {"m", ""},  {"m", "a\\b"},
    };
    for (const auto& c : unsafe) {
        // Starts each case with an empty folder, so that the one warning expected below can only
        // come from this case's manifest.
        fs::remove_all(node.paths.manifests);
        fs::create_directories(node.paths.manifests);
        json m = json::parse(kMinimal);
        m["model_id"] = c.model_id;
        m["parts"] = json::array({{{"shard_id", c.shard_id}, {"file", "f"}, {"url", "u"}, {"start", 0}, {"end", 0}, {"bytes", 1}}});
        // The file gets a harmless fixed name, so the refusal has to come from the ids inside the
        // manifest.
        node.add_manifest(m, "x.json");
        warnings.clear();
        EXPECT_TRUE(load_all(node.paths).empty()) << c.model_id << " / " << c.shard_id;
        EXPECT_EQ(warnings.size(), 1u) << c.model_id << " / " << c.shard_id;
    }
    // A part id is refused exactly when the file name it becomes is unsafe.
    for (std::string id : {".", "..", "./.", ".#.", "#.", "/", "#", "a/..", "..#", ".\\", "a.b", "...", "/."}) {
        // The model id is acceptable, which leaves the part id to decide. "./." becomes "._." and
        // passes, while "a/.." becomes "a_..", which still contains ".." and is refused.
        Manifest one;
        one.model_id = "m";
        one.parts.push_back(Part{id});
        EXPECT_EQ(unsafe_manifest_reason(one).has_value(), !is_safe_component(safe_name(id))) << id;
    }
    // "/" and "#" in part ids are fine: they become one file-name component.
    fs::remove_all(node.paths.manifests);
    fs::create_directories(node.paths.manifests);
    json ok = json::parse(kMinimal);
    // This id is stored as "org_model_p3".
    ok["parts"] = json::array({{{"shard_id", "org/model#3"}, {"file", "f"}, {"url", "u"}, {"start", 0}, {"end", 0}, {"bytes", 1}}});
    node.add_manifest(ok);
    EXPECT_EQ(load_all(node.paths).size(), 1u);
}

TEST_F(Catalog, OversizedManifestIsSkippedWithAWarning) {
    std::string big = R"({"model_id":"big","total_parts":1,"parts":[],"pad":")";
    // The padding alone reaches the limit, and the text around it takes the file over. The JSON is
    // well formed and "pad" is an unknown field, so size is the only ground for skipping it.
    big.append(kMaxManifestBytes, 'x');
    big += "\"}";
    write_bytes(node.paths.manifests / "big.json", big);
    EXPECT_TRUE(load_all(node.paths).empty());
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(Catalog, RegistryIsWrittenSortedIndentedAndAtomically) {
    // A fixed clock makes added_ts predictable, which lets the whole file be compared byte for
    // byte.
    base::set_clock([] { return base::TimePoint(std::chrono::seconds(1700000000)); });
    // The last argument means optional, the opposite of what is stored: false is written as
    // "mandatory": true. "coder-x" is registered first but comes second in the file, because keys
    // are sorted.
    register_model(node.paths, "coder-x", false);
    register_model(node.paths, "brain-y", true);
    EXPECT_EQ(read_bytes(node.paths.registry()),
              "{\n  \"brain-y\": {\n    \"added_ts\": 1700000000,\n    \"mandatory\": false\n  },\n"
              "  \"coder-x\": {\n    \"added_ts\": 1700000000,\n    \"mandatory\": true\n  }\n}");
    EXPECT_EQ(model_added_ts(node.paths, "coder-x"), 1700000000u);
    // An unregistered model has time 0, not an error.
    EXPECT_EQ(model_added_ts(node.paths, "unknown"), 0u);

    unregister_model(node.paths, "unknown");
    EXPECT_EQ(load_registry(node.paths).size(), 2u);
    save_registry(node.paths, json::object());
    EXPECT_EQ(read_bytes(node.paths.registry()), "{}");

    // A value that cannot be written (invalid UTF-8) leaves the file as it was.
    save_registry(node.paths, json{{"bad", std::string("\xff")}});
    // Writing the JSON out throws on invalid UTF-8, so the text has to be complete before the old
    // file is touched.
    EXPECT_EQ(read_bytes(node.paths.registry()), "{}");

    // No manifests folder: nothing is written anywhere.
    ShardPaths elsewhere{home.path(), home.path() / "none"};
    // The data folder exists here but the manifests folder does not; registering must not create
    // it.
    register_model(elsewhere, "m", true);
    EXPECT_FALSE(fs::exists(elsewhere.manifests));
}

TEST_F(Catalog, RegistryThatIsNotAnObjectIsKeptAsideAndReplaced) {
    base::set_clock([] { return base::TimePoint(std::chrono::seconds(1234)); });
    std::ofstream(node.paths.registry()) << "[1,2]";
    register_model(node.paths, "m", false);
    // The backup name ends in the current time in seconds, here the fixed 1234. The unusable
    // content is kept under that name while a fresh registry takes its place.
    EXPECT_EQ(read_bytes(node.paths.manifests / "_registry.json.bak-1234"), "[1,2]");
    EXPECT_EQ(load_registry(node.paths), (json{{"m", {{"added_ts", 1234}, {"mandatory", true}}}}));
}

// Registering reads the registry, adds an entry and writes it all back. Unless these steps are
// done under one lock, two threads can read the same state and the later write drops the other's
// entry. Sixteen distinct ids must give sixteen entries.
TEST_F(Catalog, ConcurrentRegistrationsAreAllKept) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([this, i] { register_model(node.paths, "m" + std::to_string(i), i % 2); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_registry(node.paths).size(), 16u);
}

TEST_F(Catalog, UnregisterRemovesTheManifestButNeverTheRegistry) {
    node.add_manifest(json::parse(kMinimal));
    register_model(node.paths, "m", true);
    // Puts an entry in the registry under the registry's own file name, so that removing that
    // model would point at _registry.json as its manifest.
    register_model(node.paths, "_registry", true);
    unregister_model(node.paths, "m");
    EXPECT_FALSE(fs::exists(node.paths.manifests / "m.json"));
    unregister_model(node.paths, "_registry");
    // Reaches the same file by a detour through the parent folder, so comparing the id with
    // "_registry" alone would not be enough.
    unregister_model(node.paths, "../manifests/_registry");
    EXPECT_TRUE(fs::exists(node.paths.registry()));
    // The "_registry" entry itself is removed as asked; only the deletion of the file is held
    // back.
    EXPECT_EQ(load_registry(node.paths), json::object());
}

TEST(CatalogNames, RoleOfSafeNameAndTotalGb) {
    struct RoleCase {
        std::string id;
        std::string task;
        std::string label;
    };
    // Near misses such as "code" and "visio" fall back to General, and so does "Brain-7b", as case
    // matters. The brain role shares the task "general" with that fallback, so the label is what
    // tells them apart.
    const RoleCase roles[] = {
        {"brain", "general", "Main Intelligence / Orchestra"}, {"brain-70b", "general", "Main Intelligence / Orchestra"},
        {"coder-7b", "code", "Code"},                          {"vision-x", "vision", "Vision (image reading)"},
        {"image-y", "image", "Image Generation"},              {"video-z", "video", "Video / Animation"},
        {"code", "general", "General"},                        {"visio", "general", "General"},
        {"Brain-7b", "general", "General"},                    {"", "general", "General"},
    };
    for (const auto& r : roles) {
        EXPECT_EQ(role_of(r.id).task, r.task) << r.id;
        EXPECT_EQ(role_of(r.id).label, r.label) << r.id;
    }
    EXPECT_EQ(role_of("vision-x").icon, "👁");

    // Each "/" becomes "_" and each "#" becomes "_p", with no merging of repeats: "a//b" gives
    // "a__b".
    const std::pair<std::string, std::string> names[] = {
        {"org/model#3", "org_model_p3"}, {"a//b", "a__b"}, {"", ""}, {"#/", "_p_"}, {"plain.gguf", "plain.gguf"}};
    for (const auto& [in, out] : names) EXPECT_EQ(safe_name(in), out) << in;

    // A GB is 10^9 bytes, rounded to one decimal with halves going up: 4.65 gives 4.7, one byte
    // less gives 4.6, and 0.25 gives 0.3. The value is compared as JSON text because that is how
    // the catalog shows it; stray digits after the rounding would appear there.
    const std::pair<std::uint64_t, std::string> sizes[] = {
        {4650000000, "4.7"}, {4649999999, "4.6"}, {250000000, "0.3"}, {0, "0.0"}, {1000000000, "1.0"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(json(total_gb(bytes)).dump(), text) << bytes;
}

TEST_F(Catalog, CatalogJsonJoinsManifestsRolesAndRegistry) {
    EXPECT_EQ(catalog_json(node.paths).dump(), R"({"model_count":0,"models":[]})");
    base::set_clock([] { return base::TimePoint(std::chrono::seconds(99)); });
    json m = json::parse(kMinimal);
    m["model_id"] = "coder-x";
    // More than 32 bits can hold, so a size narrowed on its way to the listing would show up.
    m["total_bytes"] = 4650000000u;
    m["shard_size_bytes"] = 500;
    node.add_manifest(m);
    m["model_id"] = "other";
    // Only the id differs from the first manifest. This model is not registered yet, which shows
    // the defaults: added_ts 0 and mandatory true.
    node.add_manifest(m);
    register_model(node.paths, "coder-x", false);
    // The JSON library keeps object keys sorted, so the full text is stable and can be compared as
    // a whole.
    EXPECT_EQ(catalog_json(node.paths).dump(),
              R"({"model_count":2,"models":[{"added_ts":99,"hf_repo":"","icon":"💻","mandatory":true,"model_id":"coder-x",)"
              R"("optional":false,"role":"Code","shard_size_bytes":500,"task":"code","total_bytes":4650000000,"total_gb":4.7,)"
              R"("total_parts":1},{"added_ts":0,"hf_repo":"","icon":"🤖","mandatory":true,"model_id":"other","optional":false,)"
              R"("role":"General","shard_size_bytes":500,"task":"general","total_bytes":4650000000,"total_gb":4.7,"total_parts":1}]})");
    register_model(node.paths, "other", true);
    EXPECT_EQ(catalog_json(node.paths)["models"][1]["optional"], true);
}

TEST_F(Catalog, ManifestsFolderForWritingIsCreatedOnlyWhenNoneExists) {
    // The current folder belongs to the whole process, so it is saved here and put back at the
    // end.
    const fs::path old = fs::current_path();
    fs::create_directories(home.path() / "work");
    fs::current_path(home.path() / "work");
    const fs::path made = manifests_dir_for_writing();
    EXPECT_EQ(made, home.path() / "work" / "manifests");
    EXPECT_TRUE(fs::is_directory(made));
    // Once the folder exists, the lookup for reading must find the same one, or manifests written
    // there would not be loaded.
    EXPECT_EQ(manifests_dir(), made);
    // The checks above use EXPECT, so a failed one still reaches this line and later tests do not
    // start in the temporary folder.
    fs::current_path(old);
}

}  // namespace
}  // namespace zevo::shards
