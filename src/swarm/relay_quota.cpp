#include "swarm/relay_quota.hpp"

#include <algorithm>

namespace zevo::swarm {

namespace {

std::size_t& used(auto& w, RelayBudget b) {
    switch (b) {
        case RelayBudget::NewAuthors: return w.new_authors;
        case RelayBudget::Skills: return w.skills;
        case RelayBudget::NewNodes: break;
    }
    return w.new_nodes;
}

std::size_t limit(RelayBudget b) {
    switch (b) {
        case RelayBudget::NewAuthors: return kRelayNewAuthorsPerMinute;
        case RelayBudget::Skills: return kRelaySkillsPerMinute;
        case RelayBudget::NewNodes: break;
    }
    return kRelayNewNodesPerMinute;
}

}  // namespace

RelayQuotas::RelayQuotas(LedgerClock clock) : clock_(std::move(clock)) {}

RelayQuotas::Window& RelayQuotas::window(const std::string& relay, std::chrono::steady_clock::time_point now) {
    auto it = windows_.find(relay);
    if (it == windows_.end()) {
        if (windows_.size() >= kMaxRelayWindows) {
            std::erase_if(windows_, [&](const auto& e) { return now - e.second.start >= kRelayWindow; });
            if (windows_.size() >= kMaxRelayWindows)
                windows_.erase(std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
                    return a.second.start < b.second.start;
                }));
        }
        return windows_.emplace(relay, Window{now}).first->second;
    }
    if (now - it->second.start >= kRelayWindow) it->second = Window{now};
    return it->second;
}

RelayQuotas::Admission RelayQuotas::take(const std::string& relay, std::initializer_list<RelayBudget> budgets) {
    Window& w = window(relay, clock_());
    for (RelayBudget b : budgets)
        if (used(w, b) >= limit(b)) {
            const bool first = !w.refused;
            w.refused = true;
            return {false, first};
        }
    for (RelayBudget b : budgets) ++used(w, b);
    return {true, false};
}

SkillAuthors::SkillAuthors(LedgerClock clock) : clock_(std::move(clock)) {}

SkillAuthors::Window* SkillAuthors::find(const std::string& author, std::chrono::steady_clock::time_point now) {
    auto it = authors_.find(author);
    if (it == authors_.end()) return nullptr;
    if (now - it->second.start >= std::chrono::hours(1)) {
        authors_.erase(it);
        return nullptr;
    }
    return &it->second;
}

bool SkillAuthors::known(const std::string& author) { return find(author, clock_()) != nullptr; }

bool SkillAuthors::spent(const std::string& author) {
    const Window* w = find(author, clock_());
    return w && w->count >= kMaxRemoteSkillsPerAuthorHour;
}

bool SkillAuthors::record(const std::string& author) {
    const auto now = clock_();
    if (Window* w = find(author, now)) {
        ++w->count;
        return true;
    }
    if (authors_.size() >= kMaxSkillAuthors) {
        std::erase_if(authors_, [&](const auto& e) { return now - e.second.start >= std::chrono::hours(1); });
        if (authors_.size() >= kMaxSkillAuthors) {
            auto one_shot = authors_.end();
            for (auto it = authors_.begin(); it != authors_.end(); ++it)
                if (it->second.count <= 1 && (one_shot == authors_.end() || it->second.start < one_shot->second.start))
                    one_shot = it;
            if (one_shot == authors_.end()) return false;
            authors_.erase(one_shot);
        }
    }
    authors_.emplace(author, Window{now, 1});
    return true;
}

}  // namespace zevo::swarm
