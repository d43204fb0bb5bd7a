/*
 * Limits how much relayed traffic is admitted and remembers the authors of skills. RelayQuotas
 * counts in time windows, one per source and one for the whole node, and take() admits a request
 * only if both have room. SkillAuthors answers its questions through find(), which drops or resets
 * stale entries on the way, so even a question can change the table. record() counts without
 * refusing, so a caller that wants the hourly cap kept has to ask spent() first.
 */
#include "swarm/relay_quota.hpp"

#include <algorithm>

namespace zevo::swarm {

namespace {

// Returns a reference, so take() uses the same choice of counter for checking and for adding.
std::size_t& used(auto& w, RelayBudget b) {
    switch (b) {
        case RelayBudget::NewAuthors: return w.new_authors;
        case RelayBudget::Skills: return w.skills;
        case RelayBudget::NewNodes: break;
    }
    return w.new_nodes;
}

}  // namespace

std::size_t source_limit(RelayBudget b) {
    switch (b) {
        case RelayBudget::NewAuthors: return kRelayNewAuthorsPerMinute;
        case RelayBudget::Skills: return kRelaySkillsPerMinute;
        case RelayBudget::NewNodes: break;
    }
    return kRelayNewNodesPerMinute;
}

std::size_t node_limit(RelayBudget b) {
    switch (b) {
        case RelayBudget::NewAuthors: return kNodeNewAuthorsPerMinute;
        case RelayBudget::Skills: return kNodeSkillsPerMinute;
        case RelayBudget::NewNodes: break;
    }
    return kNodeNewNodesPerMinute;
}

RelayQuotas::RelayQuotas(LedgerClock clock) : clock_(std::move(clock)) {}

RelayQuotas::Window& RelayQuotas::window(const std::string& source, std::chrono::steady_clock::time_point now) {
    auto it = windows_.find(source);
    if (it == windows_.end()) {
        if (windows_.size() >= kMaxRelayWindows) {
            // Finished windows go first; only if all are still running does the one that started
            // earliest give way.
            std::erase_if(windows_, [&](const auto& e) { return now - e.second.start >= kRelayWindow; });
            if (windows_.size() >= kMaxRelayWindows)
                windows_.erase(std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
                    return a.second.start < b.second.start;
                }));
        }
        return windows_.emplace(std::pmr::string(source, &pool_), Window{now}).first->second;
    }
    // A window restarts at the first request after it has run out, not at fixed clock times.
    if (now - it->second.start >= kRelayWindow) it->second = Window{now};
    return it->second;
}

RelayQuotas::Admission RelayQuotas::take(const std::string& source, std::initializer_list<RelayBudget> budgets) {
    const auto now = clock_();
    // A start at the clock's epoch marks a window not yet opened. Without that test, a clock
    // reading less than kRelayWindow past the epoch would leave it unopened.
    if (node_.start == std::chrono::steady_clock::time_point{} || now - node_.start >= kRelayWindow) node_ = Window{now};
    Window& w = window(source, now);
    for (RelayBudget b : budgets)
        if (used(w, b) >= source_limit(b)) return {false, false};
    // The second flag tells the caller that the node-wide limit refused, not the source's own.
    for (RelayBudget b : budgets)
        if (used(node_, b) >= node_limit(b)) return {false, true};
    // Counting starts only after every budget has passed both checks, so a refusal spends nothing:
    // if Skills has room but NewNodes is full, neither counter moves.
    for (RelayBudget b : budgets) {
        ++used(w, b);
        ++used(node_, b);
    }
    return {true, false};
}

SkillAuthors::SkillAuthors(LedgerClock clock) : clock_(std::move(clock)) {}

SkillAuthors::Entry* SkillAuthors::find(const std::string& author, std::chrono::steady_clock::time_point now) {
    auto it = authors_.find(author);
    if (it == authors_.end()) return nullptr;
    // A forgotten author loses its established standing and is treated as new next time.
    if (now - it->second.last_seen >= kAuthorForgetAfter) {
        authors_.erase(it);
        return nullptr;
    }
    // The hour restarts at the lookup that finds it over: begun at 10:00 and next looked up at
    // 11:20, it runs from 11:20.
    if (now - it->second.hour_start >= std::chrono::hours(1)) {
        it->second.hour_start = now;
        it->second.hour_count = 0;
    }
    return &it->second;
}

bool SkillAuthors::known(const std::string& author) { return find(author, clock_()) != nullptr; }

bool SkillAuthors::established(const std::string& author) {
    const Entry* e = find(author, clock_());
    return e && e->established;
}

bool SkillAuthors::spent(const std::string& author) {
    const Entry* e = find(author, clock_());
    // An unknown author has spent nothing, so the answer is false.
    return e && e->hour_count >= kMaxRemoteSkillsPerAuthorHour;
}

void SkillAuthors::make_room(std::chrono::steady_clock::time_point now) {
    std::erase_if(authors_, [&](const auto& e) { return now - e.second.last_seen >= kAuthorForgetAfter; });
    // Dropping forgotten authors may be enough; otherwise exactly one more entry leaves.
    if (authors_.size() < kMaxSkillAuthors) return;
    auto victim = authors_.end();
    for (auto it = authors_.begin(); it != authors_.end(); ++it) {
        if (victim == authors_.end()) {
            victim = it;
            continue;
        }
        const auto& a = it->second;
        const auto& v = victim->second;
        // New before established, then the one silent longest.
        if (a.established != v.established ? !a.established : a.last_seen < v.last_seen) victim = it;
    }
    authors_.erase(victim);
}

bool SkillAuthors::record(const std::string& author) {
    const auto now = clock_();
    if (Entry* e = find(author, now)) {
        ++e->hour_count;
        e->last_seen = now;
        // Tested only on a repeat, so an author's first skill never establishes it. Once set, the
        // flag stays until the entry is removed.
        if (now - e->first_seen >= kAuthorEstablishedAfter) e->established = true;
        return e->established;
    }
    if (authors_.size() >= kMaxSkillAuthors) make_room(now);
    authors_.emplace(std::pmr::string(author, &pool_), Entry{now, now, now, 1, false});
    return false;
}

}  // namespace zevo::swarm
