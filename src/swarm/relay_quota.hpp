#pragma once
// What the network may bring per minute. Every gossip message arrives over one
// connection (its propagation source) whoever signed it, and keys and peer ids
// cost nothing, so a flood under fresh keys is counted where it enters: by the
// source address of that connection (an IPv4 address, an IPv6 /64, "relay"),
// so that reconnecting under a fresh peer id starts no fresh budget, and for
// the whole node, so that many addresses together are held too. Each budget
// starts afresh a minute after its window opened. The figures lie far above
// what an honest peer relays. Owned by the engine task (no locking).
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>

#include "swarm/ledger.hpp"

namespace zevo::swarm {

// A table keyed by text whose entries and keys come from a pool of its own
// (looked up with any string): what a flood makes it hold churns in the
// pool's few blocks instead of being scattered over the heap one by one.
struct TextKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TextKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <class V>
using PooledTextMap = std::pmr::unordered_map<std::pmr::string, V, TextKeyHash, TextKeyEqual>;

}  // namespace zevo::swarm

namespace zevo::swarm {

enum class RelayBudget { NewAuthors, Skills, NewNodes };

inline constexpr std::chrono::minutes kRelayWindow{1};
// Per source address and minute: skill authors not heard from before, skills
// stored, node ids new to the ledger.
inline constexpr std::size_t kRelayNewAuthorsPerMinute = 16;
inline constexpr std::size_t kRelaySkillsPerMinute = 60;
inline constexpr std::size_t kRelayNewNodesPerMinute = 64;
// For the whole node and minute, whatever the number of sources: four
// sources' worth of authors and skills, eight of nodes (a node joining a large
// swarm hears many at once from its few mesh peers). At these rates a flood
// needs an hour to fill the author table, 8 minutes the learned skills and
// 8 minutes the ledger, while each admitted entry is only ever new.
inline constexpr std::size_t kNodeNewAuthorsPerMinute = 64;
inline constexpr std::size_t kNodeSkillsPerMinute = 240;
inline constexpr std::size_t kNodeNewNodesPerMinute = 512;
// Source addresses tracked at once; when full, the window opened longest ago goes.
inline constexpr std::size_t kMaxRelayWindows = 1'024;

// The per-source and node-wide figure of a budget.
std::size_t source_limit(RelayBudget budget);
std::size_t node_limit(RelayBudget budget);

class RelayQuotas {
public:
    struct Admission {
        bool admitted = false;
        bool node_wide = false;  // refused by the node's budget (the source's had room)
    };

    explicit RelayQuotas(LedgerClock clock = &std::chrono::steady_clock::now);

    // Takes one of each budget named from the source's and the node's
    // budgets, or none when any of them is used up.
    Admission take(const std::string& source, std::initializer_list<RelayBudget> budgets);

    std::size_t tracked() const { return windows_.size(); }

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t new_authors = 0;
        std::size_t skills = 0;
        std::size_t new_nodes = 0;
    };
    Window& window(const std::string& source, std::chrono::steady_clock::time_point now);

    LedgerClock clock_;
    std::pmr::unsynchronized_pool_resource pool_;
    PooledTextMap<Window> windows_{&pool_};
    Window node_{};
};

// The authors of gossiped skills (the key that signed the message): how many
// skills each stored within its hour, and whether it is established, that is
// it taught again at least kAuthorEstablishedAfter after it was first heard.
// Keys made for a flood teach once or in one burst and stay new. The table
// never refuses an author: when full, the new author silent longest makes
// room, an established one only when every author is established, so a flood
// churns the new authors it brought and an honest newcomer always gets in.
// An author silent for kAuthorForgetAfter is forgotten. Owned by the engine task.
inline constexpr std::size_t kMaxRemoteSkillsPerAuthorHour = 100;
inline constexpr std::size_t kMaxSkillAuthors = 4'096;
inline constexpr std::chrono::minutes kAuthorEstablishedAfter{5};
inline constexpr std::chrono::hours kAuthorForgetAfter{24};

class SkillAuthors {
public:
    explicit SkillAuthors(LedgerClock clock = &std::chrono::steady_clock::now);

    // Whether the author has an entry.
    bool known(const std::string& author);
    bool established(const std::string& author);
    // Whether the author has used up its hour.
    bool spent(const std::string& author);
    // Counts one skill for the author; whether the author is established (so
    // the skill it brings is too).
    bool record(const std::string& author);

    std::size_t size() const { return authors_.size(); }

private:
    struct Entry {
        std::chrono::steady_clock::time_point first_seen;
        std::chrono::steady_clock::time_point last_seen;
        std::chrono::steady_clock::time_point hour_start;
        std::size_t hour_count = 0;
        bool established = false;
    };
    // The author's entry, or none (a forgotten one is dropped).
    Entry* find(const std::string& author, std::chrono::steady_clock::time_point now);
    void make_room(std::chrono::steady_clock::time_point now);

    LedgerClock clock_;
    std::pmr::unsynchronized_pool_resource pool_;
    PooledTextMap<Entry> authors_{&pool_};
};

}  // namespace zevo::swarm
