#pragma once
// What one relaying connection may bring per minute: every gossip message
// arrives from one connected peer (its propagation source) whoever signed it,
// and keys cost nothing, so a flood under fresh keys is stopped where it
// enters. Each connected peer has its own budgets, which start afresh a
// minute after its window opened; a flood from one peer uses up its own
// budget and nobody else's. The figures lie far above what an honest peer
// relays. Owned by the engine task (no locking).
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "swarm/ledger.hpp"

namespace zevo::swarm {

enum class RelayBudget { NewAuthors, Skills, NewNodes };

inline constexpr std::chrono::minutes kRelayWindow{1};
// Skill authors not heard from before, per relaying peer and minute.
inline constexpr std::size_t kRelayNewAuthorsPerMinute = 16;
// Skills stored, per relaying peer and minute.
inline constexpr std::size_t kRelaySkillsPerMinute = 60;
// Node ids new to the ledger, per relaying peer and minute.
inline constexpr std::size_t kRelayNewNodesPerMinute = 64;
// Relaying peers tracked at once; when full, the window opened longest ago goes.
inline constexpr std::size_t kMaxRelayWindows = 1'024;

class RelayQuotas {
public:
    struct Admission {
        bool admitted = false;
        // The first refusal of this peer's window (so a flood is logged once).
        bool first_refusal = false;
    };

    explicit RelayQuotas(LedgerClock clock = &std::chrono::steady_clock::now);

    // Takes one of each budget named, or none when any of them is used up.
    Admission take(const std::string& relay, std::initializer_list<RelayBudget> budgets);

    std::size_t tracked() const { return windows_.size(); }

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t new_authors = 0;
        std::size_t skills = 0;
        std::size_t new_nodes = 0;
        bool refused = false;
    };
    Window& window(const std::string& relay, std::chrono::steady_clock::time_point now);

    LedgerClock clock_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace zevo::swarm
