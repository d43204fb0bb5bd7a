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

// Skills stored per gossip author (the key that signed the message) and hour,
// for at most kMaxSkillAuthors authors. A full table makes room for a new
// author by dropping authors whose hour is over, else the one-shot author
// heard from longest ago, so keys made for a single message cannot lock out
// the authors that keep teaching. Owned by the engine task.
inline constexpr std::size_t kMaxRemoteSkillsPerAuthorHour = 100;
inline constexpr std::size_t kMaxSkillAuthors = 4'096;

class SkillAuthors {
public:
    explicit SkillAuthors(LedgerClock clock = &std::chrono::steady_clock::now);

    // Whether the author has stored skills within its hour.
    bool known(const std::string& author);
    // Whether the author has used up its hour.
    bool spent(const std::string& author);
    // Counts one skill for the author; false (nothing counted) when the table
    // is full of authors that taught more than once within their hour.
    bool record(const std::string& author);

    std::size_t size() const { return authors_.size(); }

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t count = 0;
    };
    // The author's window within its hour, or none (an expired one is dropped).
    Window* find(const std::string& author, std::chrono::steady_clock::time_point now);

    LedgerClock clock_;
    std::unordered_map<std::string, Window> authors_;
};

}  // namespace zevo::swarm
