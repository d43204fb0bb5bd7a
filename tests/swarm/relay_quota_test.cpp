#include "swarm/relay_quota.hpp"

#include <gtest/gtest.h>

using namespace zevo::swarm;
using namespace std::chrono_literals;

namespace {

struct Quotas {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 24h;
    RelayQuotas quotas{[this] { return now; }};
    // How many takes of `budgets` the source gets before the first refusal.
    std::size_t admitted(const std::string& source, std::initializer_list<RelayBudget> budgets) {
        std::size_t n = 0;
        while (n < 10'000 && quotas.take(source, budgets).admitted) ++n;
        return n;
    }
};

}  // namespace

// Each source address has its budgets per minute, and the node one for all
// sources together: a source that spends its own is refused while another
// is not, until the sources together spend the node's; a new minute starts
// both afresh.
TEST(RelayQuotas, EachSourceAndTheNodeHaveBudgetsPerMinute) {
    struct Case {
        RelayBudget budget;
        std::size_t per_source;
        std::size_t per_node;
    };
    for (const auto& c : {Case{RelayBudget::NewAuthors, 16, 64}, Case{RelayBudget::Skills, 60, 240},
                          Case{RelayBudget::NewNodes, 64, 512}}) {
        SCOPED_TRACE(static_cast<int>(c.budget));
        EXPECT_EQ(source_limit(c.budget), c.per_source);
        EXPECT_EQ(node_limit(c.budget), c.per_node);
        Quotas q;
        EXPECT_EQ(q.admitted("ip4/127.0.0.2", {c.budget}), c.per_source);
        EXPECT_FALSE(q.quotas.take("ip4/127.0.0.2", {c.budget}).node_wide);  // the source's budget refused it
        // Other sources fill the node's budget; past it even a fresh source is refused.
        std::size_t total = c.per_source;
        for (int i = 3; total < c.per_node; ++i) total += q.admitted("ip4/127.0.0." + std::to_string(i), {c.budget});
        EXPECT_EQ(total, c.per_node);
        const auto fresh = q.quotas.take("ip6/2001:db8::/64", {c.budget});
        EXPECT_FALSE(fresh.admitted);
        EXPECT_TRUE(fresh.node_wide);
        q.now += kRelayWindow - 1s;
        EXPECT_FALSE(q.quotas.take("ip4/127.0.0.2", {c.budget}).admitted);
        q.now += 1s;
        EXPECT_EQ(q.admitted("ip4/127.0.0.2", {c.budget}), c.per_source);
        EXPECT_TRUE(q.quotas.take("ip6/2001:db8::/64", {c.budget}).admitted);
    }
}

// A take that names several budgets takes all of them or none.
TEST(RelayQuotas, SeveralBudgetsAreTakenTogetherOrNotAtAll) {
    Quotas q;
    EXPECT_EQ(q.admitted("r", {RelayBudget::NewAuthors, RelayBudget::Skills}), kRelayNewAuthorsPerMinute);
    // The refused takes spent no skills: the rest of the skill budget is left.
    EXPECT_EQ(q.admitted("r", {RelayBudget::Skills}), kRelaySkillsPerMinute - kRelayNewAuthorsPerMinute);
    // Refused by the node's budget: the source's was not spent either.
    Quotas n;
    for (int i = 0; i < 4; ++i) n.admitted("s" + std::to_string(i), {RelayBudget::NewAuthors});
    EXPECT_EQ(n.admitted("late", {RelayBudget::NewAuthors, RelayBudget::Skills}), 0u);
    EXPECT_EQ(n.admitted("late", {RelayBudget::Skills}), kRelaySkillsPerMinute);
}

// The table of sources stays bounded; sources whose minute is over go first.
TEST(RelayQuotas, TheSourceTableIsBounded) {
    Quotas q;
    for (std::size_t i = 0; i < 3 * kMaxRelayWindows; ++i) {
        if (i % 100 == 0) q.now += 1s;
        q.quotas.take("ip4/10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), {RelayBudget::Skills});
    }
    EXPECT_LE(q.quotas.tracked(), kMaxRelayWindows);
}

// An author is established once it teaches again 5 minutes after it was
// first heard; one-shot keys and a burst from one key stay new.
TEST(SkillAuthors, EstablishedAfterTeachingOverMinutes) {
    auto now = std::chrono::steady_clock::time_point{} + 24h;
    SkillAuthors authors{[&] { return now; }};
    EXPECT_FALSE(authors.record("teacher"));
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(authors.record("burst"));
    now += kAuthorEstablishedAfter - 1s;
    EXPECT_FALSE(authors.record("teacher"));
    EXPECT_FALSE(authors.established("teacher"));
    now += 1s;
    EXPECT_TRUE(authors.record("teacher"));
    EXPECT_TRUE(authors.established("teacher"));
    EXPECT_FALSE(authors.established("burst"));
    // Forgotten after a day of silence; each hour has its own skill limit.
    for (std::size_t i = 0; i < kMaxRemoteSkillsPerAuthorHour; ++i) authors.record("teacher");
    EXPECT_TRUE(authors.spent("teacher"));
    now += 1h;
    EXPECT_FALSE(authors.spent("teacher"));
    EXPECT_TRUE(authors.established("teacher"));
    now += kAuthorForgetAfter;
    EXPECT_FALSE(authors.known("teacher"));
}

// Fresh keys from 128 addresses for 5 minutes, as the engine admits them
// (the quotas first, then the table): the established authors stay, the
// flood churns only the new authors it brought, and an honest author arriving
// after the flood stops is admitted within a minute, also when the table was
// full of authors that taught twice.
TEST(SkillAuthors, AFloodChurnsOnlyNewAuthorsAndNewcomersGetIn) {
    auto now = std::chrono::steady_clock::time_point{} + 24h;
    SkillAuthors authors{[&] { return now; }};
    RelayQuotas quotas{[&] { return now; }};
    auto admit = [&](const std::string& source, const std::string& author) {
        if (authors.spent(author)) return false;
        const auto taken = authors.known(author) ? quotas.take(source, {RelayBudget::Skills})
                                                 : quotas.take(source, {RelayBudget::NewAuthors, RelayBudget::Skills});
        if (taken.admitted) authors.record(author);
        return taken.admitted;
    };
    // Veterans: established before the flood.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(admit("ip4/10.0.0.1", "veteran-" + std::to_string(i)));
    now += kAuthorEstablishedAfter;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(admit("ip4/10.0.0.1", "veteran-" + std::to_string(i)));
    // The table filled with authors that taught twice (what used to lock newcomers out).
    for (std::size_t i = 0; authors.size() < kMaxSkillAuthors; ++i) {
        authors.record("twice-" + std::to_string(i));
        authors.record("twice-" + std::to_string(i));
    }
    std::size_t admitted = 0, key = 0;
    for (int second = 0; second < 300; ++second, now += 1s)
        for (int a = 0; a < 128; ++a) admitted += admit("ip4/127.0.1." + std::to_string(a), "fresh-" + std::to_string(key++));
    EXPECT_EQ(admitted, 5 * kNodeNewAuthorsPerMinute);
    EXPECT_EQ(authors.size(), kMaxSkillAuthors);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(authors.established("veteran-" + std::to_string(i))) << i;
    // The flood stops: within a minute a newcomer is admitted, from a new
    // address and from one that flooded.
    bool in = false;
    for (int waited = 0; waited <= 60 && !in; waited += 10, now += 10s) in = admit("ip4/192.0.2.7", "newcomer");
    EXPECT_TRUE(in);
    now += kRelayWindow;
    EXPECT_TRUE(admit("ip4/127.0.1.6", "second-newcomer"));
    EXPECT_TRUE(authors.known("newcomer") && authors.known("second-newcomer"));
}
