#include "swarm/relay_quota.hpp"

#include <gtest/gtest.h>

using namespace zevo::swarm;
using namespace std::chrono_literals;

namespace {

struct Quotas {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 24h;
    RelayQuotas quotas{[this] { return now; }};
    // How many takes of `budgets` the relay gets before the first refusal.
    std::size_t admitted(const std::string& relay, std::initializer_list<RelayBudget> budgets) {
        std::size_t n = 0;
        while (n < 1000 && quotas.take(relay, budgets).admitted) ++n;
        return n;
    }
};

}  // namespace

// Each relaying peer has its own budgets per minute: one that spends them is
// refused (logged once) while another is not, and a new minute starts afresh.
TEST(RelayQuotas, EachRelayHasItsOwnBudgetsPerMinute) {
    struct Case {
        RelayBudget budget;
        std::size_t limit;
    };
    for (const auto& c : {Case{RelayBudget::NewAuthors, kRelayNewAuthorsPerMinute},
                          Case{RelayBudget::Skills, kRelaySkillsPerMinute},
                          Case{RelayBudget::NewNodes, kRelayNewNodesPerMinute}}) {
        Quotas q;
        EXPECT_EQ(q.admitted("flooder", {c.budget}), c.limit);
        EXPECT_FALSE(q.quotas.take("flooder", {c.budget}).first_refusal);  // the first one was already counted
        EXPECT_EQ(q.admitted("honest", {c.budget}), c.limit);
        q.now += kRelayWindow - 1s;
        EXPECT_FALSE(q.quotas.take("flooder", {c.budget}).admitted);
        q.now += 1s;
        auto again = q.quotas.take("flooder", {c.budget});
        EXPECT_TRUE(again.admitted);
    }
}

// A take that names several budgets takes all of them or none.
TEST(RelayQuotas, SeveralBudgetsAreTakenTogetherOrNotAtAll) {
    Quotas q;
    EXPECT_EQ(q.admitted("r", {RelayBudget::NewAuthors, RelayBudget::Skills}), kRelayNewAuthorsPerMinute);
    // The refused takes spent no skills: the rest of the skill budget is left.
    EXPECT_EQ(q.admitted("r", {RelayBudget::Skills}), kRelaySkillsPerMinute - kRelayNewAuthorsPerMinute);
    auto first = Quotas{};
    EXPECT_TRUE(first.quotas.take("x", {RelayBudget::Skills}).admitted);
    for (std::size_t i = 1; i < kRelaySkillsPerMinute; ++i) first.quotas.take("x", {RelayBudget::Skills});
    EXPECT_TRUE(first.quotas.take("x", {RelayBudget::Skills}).first_refusal);
    EXPECT_FALSE(first.quotas.take("x", {RelayBudget::Skills}).first_refusal);
}

// The table of relays stays bounded; relays whose minute is over go first.
TEST(RelayQuotas, TheRelayTableIsBounded) {
    Quotas q;
    for (std::size_t i = 0; i < 3 * kMaxRelayWindows; ++i) {
        if (i % 100 == 0) q.now += 1s;
        ASSERT_TRUE(q.quotas.take("relay-" + std::to_string(i), {RelayBudget::Skills}).admitted);
    }
    EXPECT_LE(q.quotas.tracked(), kMaxRelayWindows);
}

// One-shot keys fill the author table without locking anyone out: a new
// author still gets in, an author that keeps teaching is never the one to go,
// and each author keeps to its hourly limit.
TEST(SkillAuthors, FreshKeysCannotLockOutHonestAuthors) {
    auto now = std::chrono::steady_clock::time_point{} + 24h;
    SkillAuthors authors{[&] { return now; }};
    ASSERT_TRUE(authors.record("teacher") && authors.record("teacher"));
    for (std::size_t i = 0; i < 3 * kMaxSkillAuthors; ++i) {
        now += 1ms;
        ASSERT_TRUE(authors.record("fresh-" + std::to_string(i)));
    }
    EXPECT_EQ(authors.size(), kMaxSkillAuthors);
    EXPECT_TRUE(authors.known("teacher"));
    EXPECT_TRUE(authors.record("newcomer"));
    EXPECT_TRUE(authors.known("newcomer"));

    for (std::size_t i = 2; i < kMaxRemoteSkillsPerAuthorHour; ++i) ASSERT_TRUE(authors.record("teacher"));
    EXPECT_TRUE(authors.spent("teacher"));
    EXPECT_FALSE(authors.spent("newcomer"));
    now += 1h;
    EXPECT_FALSE(authors.spent("teacher"));
    EXPECT_FALSE(authors.known("teacher"));
}
