#pragma once
// The ids of messages already seen, each until its time is up. Flat storage:
// a ring of fixed-size entries (a keyed 128-bit digest of the id and its
// time) in the order they were added, and an open-addressing index into it.
// Two blocks of memory whatever the number of ids, grown and shrunk whole: a
// burst of messages leaves no thousands of small allocations behind among
// everything else the burst allocated, which would keep the heap's pages
// resident long after the ids are gone.
//
// At most `max_bytes` are held (ring and index together); when full the
// oldest id is forgotten early. Digests are keyed with a secret of the
// process's own, so that nobody can choose ids that collide. Not
// thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zevo::p2p {

class SeenIds {
public:
    using Clock = std::chrono::steady_clock;

    explicit SeenIds(std::size_t max_bytes);

    bool contains(std::string_view id) const;
    // Marks `id` as seen until `until` (ids are expected to be added with
    // non-decreasing times: the oldest is the first to go). Marking an id
    // already held does nothing.
    void insert(std::string_view id, Clock::time_point until);
    // Forgets the ids whose time has come; gives storage back once mostly empty.
    void expire(Clock::time_point now);

    std::size_t size() const { return count_; }
    // Memory held for the ids (0 when none is held).
    std::size_t bytes() const;
    // The most ids held at once within max_bytes.
    std::size_t capacity_limit() const { return max_entries_; }

private:
    struct Digest {
        std::uint64_t a = 0, b = 0;
        bool operator==(const Digest&) const = default;
    };
    struct Entry {
        Digest digest;
        std::int64_t until = 0;  // steady clock ticks
    };
    Digest digest_of(std::string_view id) const;
    // The index slot holding ring position `pos` (+1), or the empty slot where `d` would go.
    std::size_t find_slot(const Digest& d, std::size_t* pos) const;
    void forget_oldest();
    void erase_slot(std::size_t slot);
    void resize(std::size_t capacity);  // a power of two, or 0

    unsigned char key_[16];
    std::size_t max_entries_ = 0;
    std::vector<Entry> ring_;            // capacity_ entries; head_ is the oldest
    std::vector<std::uint32_t> index_;   // 2 * capacity_ slots: ring position + 1, 0 empty
    std::size_t head_ = 0, count_ = 0;
};

}  // namespace zevo::p2p
