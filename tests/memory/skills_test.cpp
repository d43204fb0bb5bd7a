/*
 * Checks the table of shared skills: what may be written to it, what is pushed out when it is
 * full, and how it is searched, listed and read for a prompt. Most tests build skills with one
 * helper, store them through the local or the remote call, and read them back as sorted ids; a few
 * open the database file themselves to see or spoil the raw rows. Local skills are kept from
 * remote writers and from the bounds, while remote ones compete for limited room by age and by
 * whether they are established. The remaining tests cover the ways a skill comes in as text: front
 * matter, files in an agents folder, and strict JSON.
 */
#include "memory/skills.hpp"

#include "memory/envelope.hpp"
#include "memory/sqlite_db.hpp"
#include "memory_fixture.hpp"

#include <algorithm>
#include <map>

namespace zevo::testing {
namespace {

using namespace memory;

// The default source counts as local, so tests of remote skills pass their own. The executor and
// version are left as the type sets them, and the old creation time lets a test see that storing
// replaces it.
SharedSkill skill(const std::string& id, const std::string& name, const std::string& description = "",
                  const std::string& source = "agents_dir", const std::string& type = "knowledge") {
    SharedSkill s;
    s.skill_id = id;
    s.skill_type = type;
    s.name = name;
    s.description = description;
    s.payload_json = R"({"content":"x"})";
    s.source_agent = source;
    s.created_at = "1999-01-01 00:00:00";
    return s;
}

// A failed result is recorded as a test failure and gives an empty list. The sorting is needed by
// the callers: they compare whole lists without regard to row order, and std::binary_search is
// only valid on sorted input.
std::vector<std::string> ids(const Result<std::vector<SharedSkill>>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    std::vector<std::string> out;
    if (r.ok())
        for (const auto& s : *r) out.push_back(s.skill_id);
    std::sort(out.begin(), out.end());
    return out;
}

class SkillsTest : public MemoryTest {};

TEST_F(SkillsTest, StoreSealsPayloadAndSetsTime) {
    ASSERT_TRUE(shared_memory_store_skill(skill("s", "Name")).ok());
    auto list = shared_memory_list_skills(std::nullopt);
    ASSERT_EQ(list->size(), 1u);
    const auto& s = (*list)[0];
    EXPECT_EQ(s.payload_json, R"({"content":"x"})");
    // The caller's time is not kept; storing sets its own.
    EXPECT_NE(s.created_at, "1999-01-01 00:00:00");
    EXPECT_EQ(s.executor, "knowledge");
    // Reading the column directly skips the step that opens the payload, so the sealed form is
    // visible here while the listing above gave plain text.
    auto db = Db::open(shared_memory_path());
    Stmt stmt(*db, "SELECT payload_json FROM shared_skills");
    ASSERT_EQ(stmt.step(), SQLITE_ROW);
    EXPECT_TRUE(stmt.text(0)->starts_with("enc:v1:"));
    // The first 40 characters end right after the type's value. They fix the order of the keys:
    // sorted by name, created_at would come first.
    EXPECT_EQ(to_json(s).dump().substr(0, 40), R"({"skill_id":"s","skill_type":"knowledge")");
}

TEST_F(SkillsTest, SearchPatterns) {
    ASSERT_TRUE(shared_memory_store_skill(skill("ascii", "Deploy Guide", "how to ship")).ok());
    ASSERT_TRUE(shared_memory_store_skill(skill("turkish", "Çalışma", "")).ok());
    ASSERT_TRUE(shared_memory_store_skill(skill("pct", "100% done", "")).ok());
    ASSERT_TRUE(shared_memory_store_skill(skill("blank", "", "")).ok());
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // The query works as a pattern, with % and _ as wildcards. "_" needs one character, so the
    // skill with empty name and description drops out. "0%d" finds "100% done" only as a wildcard,
    // since the name has a space between % and d. ASCII case is ignored, but neither "Ç" nor "ç"
    // finds the Turkish name, though the rest of the word does. "x" finds nothing although each
    // payload contains it, so payloads are not searched.
    const std::vector<Case> cases = {
        {"", {"ascii", "blank", "pct", "turkish"}},
        {"%", {"ascii", "blank", "pct", "turkish"}},
        {"_", {"ascii", "pct", "turkish"}},
        {"DEPLOY", {"ascii"}},
        {"ship", {"ascii"}},
        {"Ç", {}},
        {"ç", {}},
        {"alışma", {"turkish"}},
        {"0%d", {"pct"}},
        {"x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(shared_memory_search(c.query)), c.expected) << c.query;
}

TEST_F(SkillsTest, SearchLimitKindDeleteAndBadVersion) {
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(shared_memory_store_skill(skill("k" + std::to_string(i), "n")).ok());
    ASSERT_TRUE(shared_memory_store_skill(skill("w", "n", "", "agents_dir", "workflow")).ok());
    // All 26 skills match, and the search stops at 20.
    EXPECT_EQ(shared_memory_search("n")->size(), 20u);
    EXPECT_EQ(ids(shared_memory_list_skills(std::string("workflow"))), std::vector<std::string>{"w"});
    // The kind is compared exactly, capital letter included.
    EXPECT_TRUE(ids(shared_memory_list_skills(std::string("Knowledge"))).empty());
    // Deleting an id that is not there counts as success.
    EXPECT_TRUE(shared_memory_delete_skill("nope").ok());
    EXPECT_TRUE(shared_memory_delete_skill("w").ok());
    EXPECT_EQ(shared_memory_list_skills(std::nullopt)->size(), 25u);
    auto db = Db::open(shared_memory_path());
    // SQLite keeps text that is no number even in an integer column. A version that cannot be read
    // must fail the listing and the search instead of turning into some default number.
    ASSERT_TRUE(db->exec("UPDATE shared_skills SET version = 'one' ").ok());
    EXPECT_FALSE(shared_memory_list_skills(std::nullopt).ok());
    EXPECT_FALSE(shared_memory_search("").ok());
}

TEST_F(SkillsTest, RemoteSkillNeverReplacesALocalOne) {
    // The name must count as local for "learned" to be protected below; "rule" carries the default
    // source and needs no such call.
    add_local_skill_source("Nuvra");
    ASSERT_TRUE(shared_memory_store_skill(skill("rule", "local rule")).ok());
    ASSERT_TRUE(shared_memory_store_skill(skill("learned", "local", "", "Nuvra")).ok());
    struct Case {
        std::string id, source;
        bool stored;
    };
    // The order matters, as all cases share one table: peer-A creates "new", updates it, and only
    // then is peer-B turned away.
    const std::vector<Case> cases = {
        {"rule", "peer-A", false},       // local seeded skill kept
        {"learned", "peer-A", false},    // commander's skill kept
        {"rule", "agents_dir", false},   // a peer claiming to be local
        {"new", "peer-A", true},         // a new id lands
        {"new", "peer-A", true},         // the same peer may update its skill
        {"new", "peer-B", false},        // another peer may not
    };
    for (const auto& c : cases) {
        // The source goes into the name, so the final names tell whose write was kept.
        auto st = shared_memory_store_remote_skill(skill(c.id, "remote " + c.source, "", c.source));
        EXPECT_EQ(st.ok(), c.stored) << c.id << " " << c.source;
        // One error text serves all refusals, also the one to peer-B, where the kept skill came
        // from another peer.
        if (!st.ok()) EXPECT_EQ(st.error(), "Beceri yazma hatası: yerel beceri korunuyor");
    }
    std::map<std::string, std::string> names;
    const auto listed = shared_memory_list_skills(std::nullopt);
    for (const auto& s : *listed) names[s.skill_id] = s.name;
    EXPECT_EQ(names["rule"], "local rule");
    EXPECT_EQ(names["learned"], "local");
    EXPECT_EQ(names["new"], "remote peer-A");
    // Local callers still replace anything.
    ASSERT_TRUE(shared_memory_store_skill(skill("new", "owner's", "", "user")).ok());
}

// Skills from other nodes are held to their row and byte bounds, the oldest
// going first, while local skills stay whatever their number; a prompt's read
// of the newest skills walks the index and steps through no more rows than it
// returns, however full the table.
TEST_F(SkillsTest, SwarmSkillsAreBoundedAndThePromptReadStaysSmall) {
    ASSERT_TRUE(shared_memory_store_skill(skill("mine", "local")).ok());
    // Five more than the bound, spread over seven sources, so the bound has to hold for all of
    // them together. The last id is r2004, which puts the bound at 2000 and makes r0 to r4 the
    // ones to go.
    for (std::size_t i = 0; i < kMaxSwarmSkills + 5; ++i)
        ASSERT_TRUE(shared_memory_store_remote_skill(skill("r" + std::to_string(i), "n", "", "swarm:p" + std::to_string(i % 7))).ok());
    auto all = ids(shared_memory_list_skills(std::nullopt));
    // The extra one is the local skill, which does not count towards the bound.
    EXPECT_EQ(all.size(), kMaxSwarmSkills + 1);
    for (const char* gone : {"r0", "r4"}) EXPECT_FALSE(std::binary_search(all.begin(), all.end(), gone)) << gone;
    for (const char* kept : {"mine", "r5", "r2004"}) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), kept)) << kept;

    // The local skill first (a prompt prefers it), then the newest others.
    SkillReadCost cost;
    auto recent = shared_memory_recent_skills(8, &cost);
    ASSERT_TRUE(recent.ok()) << recent.error();
    ASSERT_EQ(recent->size(), 8u);
    EXPECT_EQ(recent->at(0).skill_id, "mine");
    EXPECT_EQ(recent->at(1).skill_id, "r2004");
    // At most 16 rows may be stepped through for 8 results, out of a table of 2001.
    EXPECT_LE(cost.rows_stepped, 2 * 8u);
    // No sorting step is allowed, so the order has to come from the index; a sort would have to
    // read all candidate rows first.
    EXPECT_EQ(cost.sorts, 0u);

    // Bytes: 1 MiB descriptions (the largest a stored text may be); the
    // oldest make room, the local skill stays. Read from the table itself: a
    // listing holds only what fits one answer.
    ASSERT_TRUE(shared_memory_store_skill(skill("big-local", "local", std::string(1u << 20, 'l'))).ok());
    const std::string mib(1u << 20, 'd');
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(shared_memory_store_remote_skill(skill("b" + std::to_string(i), "n", mib, "swarm:big")).ok());
    std::size_t swarm_bytes = 0;
    std::map<std::string, bool> present;
    auto db = Db::open(shared_memory_path());
    ASSERT_TRUE(db.ok());
    // The cast makes length() count bytes; on text it would count characters.
    Stmt rows(*db, "SELECT skill_id, source_agent, length(CAST(description AS BLOB)) FROM shared_skills");
    while (rows.step() == SQLITE_ROW) {
        const std::string id = rows.text(0).value_or("");
        present[id] = true;
        if (rows.text(1).value_or("").starts_with("swarm:")) swarm_bytes += static_cast<std::size_t>(rows.int64(2).value_or(0));
    }
    EXPECT_LE(swarm_bytes, kMaxSwarmSkillBytes);
    // The lower limit shows that no more is thrown out than needed: the total stays within two
    // descriptions of the bound.
    EXPECT_GE(swarm_bytes, kMaxSwarmSkillBytes - 2 * mib.size());
    EXPECT_TRUE(present["b39"] && present["mine"] && present["big-local"]);
    // A missing id gives false, as operator[] adds it with that value.
    EXPECT_FALSE(present["b0"]);
}

// Skills of established authors outlast a flood of new ones: new skills make
// room first (the oldest of them), an established one only when no new one
// is left; a prompt's read takes the local and established skills first, and
// its work stays small however the table is made up.
TEST_F(SkillsTest, EstablishedSkillsOutlastAFloodOfNewOnes) {
    ASSERT_TRUE(shared_memory_store_skill(skill("mine", "local")).ok());
    // The last argument marks the skill as established.
    ASSERT_TRUE(shared_memory_store_remote_skill(skill("veteran", "v", "", "swarm:teacher"), true).ok());
    ASSERT_TRUE(shared_memory_store_remote_skill(skill("early", "e", "", "swarm:once")).ok());
    for (std::size_t i = 0; i < kMaxSwarmSkills + 50; ++i)
        ASSERT_TRUE(shared_memory_store_remote_skill(skill("f" + std::to_string(i), "n", "", "swarm:k" + std::to_string(i))).ok());
    auto all = ids(shared_memory_list_skills(std::nullopt));
    // With the bound at 2000, the other nodes sent 2052 skills: "veteran", "early" and f0 to
    // f2049. So 52 must go, which takes "early" and f0 to f50, and leaves "veteran" with f51 to
    // f2049, plus the local skill outside the bound.
    EXPECT_EQ(all.size(), kMaxSwarmSkills + 1);
    for (const char* kept : {"mine", "veteran", "f2049"}) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), kept)) << kept;
    for (const char* gone : {"early", "f0", "f48"}) EXPECT_FALSE(std::binary_search(all.begin(), all.end(), gone)) << gone;

    SkillReadCost cost;
    auto recent = shared_memory_recent_skills(8, &cost);
    ASSERT_TRUE(recent.ok()) << recent.error();
    ASSERT_EQ(recent->size(), 8u);
    // Either of the two may come first, so they are sorted before the comparison.
    std::vector<std::string> first{recent->at(0).skill_id, recent->at(1).skill_id};
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"mine", "veteran"}));
    EXPECT_LE(cost.rows_stepped, 2 * 8u);
    EXPECT_EQ(cost.sorts, 0u);
}

// A table of established skills only still takes new ones: the oldest
// established skill makes room, nothing is refused.
TEST_F(SkillsTest, AFullTableOfEstablishedSkillsStillTakesNewOnes) {
    // The loop includes the bound itself and so stores one skill too many, which pushes out e0.
    for (std::size_t i = 0; i <= kMaxSwarmSkills; ++i)
        ASSERT_TRUE(shared_memory_store_remote_skill(skill("e" + std::to_string(i), "n", "", "swarm:t"), true).ok());
    auto established = ids(shared_memory_list_skills(std::nullopt));
    EXPECT_EQ(established.size(), kMaxSwarmSkills);
    EXPECT_FALSE(std::binary_search(established.begin(), established.end(), "e0"));
    // Each new skill is looked for straight after it is stored, because the next one may replace
    // it: new skills make room before established ones, so late1 can push out late0. The point is
    // that the skill just stored is not itself the one dropped.
    for (std::size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(shared_memory_store_remote_skill(skill("late" + std::to_string(i), "n", "", "swarm:x")).ok());
        auto now = ids(shared_memory_list_skills(std::nullopt));
        EXPECT_TRUE(std::binary_search(now.begin(), now.end(), "late" + std::to_string(i)));
    }
}

// A prompt shows whole characters only, up to a fixed number.
TEST(SkillForPromptTest, CutsOnWholeCharacters) {
    // The last member is the number of characters expected in the description, not the number of
    // bytes.
    struct Case {
        std::string unit;
        std::size_t repeat;
        std::size_t chars;
    };
    // The units take 1, 2, 4 and 3 bytes, so a limit counted in bytes would fail here. "€" sits
    // exactly on the limit and stays whole with 512 characters, or 1536 bytes, while 513 "😀" lose
    // one.
    for (const auto& c : std::vector<Case>{{"a", 10, 10}, {"a", 600, 512}, {"ğ", 600, 512}, {"😀", 513, 512}, {"€", 512, 512}}) {
        std::string text;
        for (std::size_t i = 0; i < c.repeat; ++i) text += c.unit;
        // The name is the text twice over, which is why its expected length starts from twice the
        // repeat count.
        SharedSkill s = skill("id", text + text, text, "swarm:x", text);
        const SharedSkill shown = skill_for_prompt(s);
        EXPECT_EQ(shown.description, text.substr(0, c.chars * c.unit.size())) << c.unit << " x" << c.repeat;
        EXPECT_EQ(shown.name.size(), std::min(2 * c.repeat, kSkillPromptNameChars) * c.unit.size());
        EXPECT_EQ(shown.skill_type.size(), std::min(c.repeat, kSkillPromptTypeChars) * c.unit.size());
        // A prompt never gets the payload through this function.
        EXPECT_TRUE(shown.payload_json.empty());
    }
}

TEST(FrontMatterTest, Cases) {
    struct Case {
        std::string text;
        std::string description, executor, body;
    };
    // A missing executor becomes "knowledge", but one that is present and empty stays empty. Of
    // two descriptions the last wins, trimmed. Keys must match exactly: a leading space, a capital
    // or a space before the colon makes them unknown. Without a closing marker, or with a byte
    // order mark in front, the whole text is body and left untouched, while a body after front
    // matter is trimmed. The markers need no lines of their own, as the last case shows.
    const std::vector<Case> cases = {
        {"plain body\n", "", "knowledge", "plain body\n"},
        {"---\nexecutor: script\n---\n\nBody", "", "script", "Body"},
        {"---\r\ndescription: d1\r\nexecutor: e\r\n---\r\nB\r\n", "d1", "e", "B"},
        {"---\nexecutor:\n---\nB", "", "", "B"},
        {"---\ndescription: a\ndescription:  b \n---\nB", "b", "knowledge", "B"},
        {"---\n Executor: x\ndescription : y\n---\nB", "", "knowledge", "B"},
        {"---\nno close", "", "knowledge", "---\nno close"},
        {"\xEF\xBB\xBF---\nexecutor: x\n---\nB", "", "knowledge", "\xEF\xBB\xBF---\nexecutor: x\n---\nB"},
        {"---description: inline---  rest  ", "inline", "knowledge", "rest"},
    };
    for (const auto& c : cases) {
        const auto fm = parse_front_matter(c.text);
        EXPECT_EQ(fm.description, c.description) << c.text;
        EXPECT_EQ(fm.executor, c.executor) << c.text;
        EXPECT_EQ(fm.body, c.body) << c.text;
    }
}

TEST_F(SkillsTest, SeedingFromAgentsFolder) {
    const auto cwd = fs::current_path();
    const fs::path work = home_.path() / "work";
    // std::ofstream creates no folders, so the first file in each folder is made by this helper
    // before any stream writes there.
    write_bytes(work / ".agents" / "rules" / "my_rule-one.md", 0);
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // seeding reads it.
    std::ofstream(work / ".agents" / "rules" / "my_rule-one.md") << "---\ndescription: A rule\n---\nDo it.";
    std::ofstream(work / ".agents" / "rules" / "both.md") << "from rules";
    write_bytes(work / ".agents" / "workflows" / "both.md", 0);
    std::ofstream(work / ".agents" / "workflows" / "both.md") << "from workflows";
    std::ofstream(work / ".agents" / "rules" / "upper.MD") << "x";
    std::ofstream(work / ".agents" / "rules" / "long.markdown") << "x";
    // These two bytes are not valid UTF-8, and such a file must not become a skill.
    std::ofstream(work / ".agents" / "rules" / "bad.md") << std::string("\xff\xfe", 2);
    // A folder with a fitting name must be passed over as well.
    fs::create_directories(work / ".agents" / "rules" / "sub.md");
    // Seeding looks for the agents folder from the current directory, which belongs to the whole
    // process. It is put back before the first fatal assertion, since that would return early and
    // leave later tests in this folder.
    fs::current_path(work);
    seed_skills_from_agents_dir();
    fs::current_path(cwd);
    std::map<std::string, SharedSkill> by_id;
    const auto listed = shared_memory_list_skills(std::nullopt);
    for (const auto& s : *listed) by_id[s.skill_id] = s;
    // Seven entries give two skills: the wrong extensions, the unreadable text and the folder are
    // skipped, and the two "both" files share one id.
    ASSERT_EQ(by_id.size(), 2u);
    const auto& rule = by_id["my_rule-one"];
    // Underscores and hyphens become spaces in the name only; the id keeps the file's stem as it
    // is.
    EXPECT_EQ(rule.name, "my rule one");
    EXPECT_EQ(rule.skill_type, "knowledge");
    EXPECT_EQ(rule.source_agent, "agents_dir");
    EXPECT_EQ(rule.version, 1u);
    EXPECT_EQ(rule.description, "A rule");
    EXPECT_EQ(rule.payload_json, R"({"content":"Do it."})");
    // When a rule and a workflow have the same stem, the workflow is the one that stays.
    EXPECT_EQ(by_id["both"].skill_type, "workflow");
    EXPECT_EQ(by_id["both"].payload_json, R"({"content":"from workflows"})");
}

TEST_F(SkillsTest, SeedingWithoutAgentsFolderDoesNothing) {
    const auto cwd = fs::current_path();
    // This folder has no agents folder in it, which must leave the table empty without any error
    // reaching the caller.
    fs::current_path(home_.path());
    seed_skills_from_agents_dir();
    fs::current_path(cwd);
    EXPECT_TRUE(shared_memory_list_skills(std::nullopt)->empty());
}

}  // namespace
}  // namespace zevo::testing

namespace zevo::testing {
namespace {

TEST(SharedSkillJsonTest, StrictReading) {
    using memory::shared_skill_from_json;
    // The unknown field at the end is ignored, and the executor is left out so that its default
    // shows.
    const std::string full =
        R"({"skill_id":"s","skill_type":"knowledge","name":"n","description":"","payload_json":"{}",)"
        R"("version":2,"source_agent":"peer","created_at":"x","extra":1})";
    auto ok = shared_skill_from_json(full);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->executor, "knowledge");
    EXPECT_EQ(ok->version, 2u);
    // A skill may also be an array with its values in field order, the executor being the ninth
    // and last.
    auto arr = shared_skill_from_json(R"(["s","knowledge","n","","{}",1,"peer","x","script"])");
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->executor, "script");
    struct Case {
        std::string text;
        std::string error_part;
    };
    // Each text breaks one rule. 4294967296 is one more than a 32-bit unsigned number can hold, so
    // it must be refused and not wrap round to 0, just as -1 must not become a large number. A
    // repeated key is an error even though either value would do.
    const std::vector<Case> cases = {
        {R"({"skill_id":"s","skill_type":"k","name":"n","description":"","payload_json":"{}","version":1,"source_agent":"p"})",
         "missing field `created_at`"},
        {R"({"skill_id":"s","skill_id":"t","skill_type":"k","name":"n","description":"","payload_json":"{}","version":1,"source_agent":"p","created_at":"x"})",
         "duplicate field `skill_id`"},
        {R"({"skill_id":"s","skill_type":"k","name":"n","description":"","payload_json":"{}","version":-1,"source_agent":"p","created_at":"x"})",
         "u32"},
        {R"({"skill_id":"s","skill_type":"k","name":"n","description":"","payload_json":"{}","version":4294967296,"source_agent":"p","created_at":"x"})",
         "u32"},
        {R"(["s","k","n"])", "struct SharedSkill with 9 elements"},
        {R"("text")", "struct SharedSkill"},
    };
    for (const auto& c : cases) {
        auto r = shared_skill_from_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        // Only a part of the message is compared, so the wording around it may differ.
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

}  // namespace
}  // namespace zevo::testing
