/*
 * Remembers ids as keyed digests in a ring ordered by insertion, with a linear-probing index that
 * finds a digest's ring position. Inserting fills the position after the newest entry, while
 * forgetting takes the one at the head, so both only move ends of the ring. Lookups ignore the
 * stored time: an id counts as seen until an expire call or a full ring removes it. Sizes are
 * powers of two, so masks replace modulo.
 */
#include "p2p/seen_ids.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace zevo::p2p {

namespace {
constexpr std::size_t kSmallest = 256;  // entries, the first block and the least kept while any id is held
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
}  // namespace

SeenIds::SeenIds(std::size_t max_bytes) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(key_, sizeof key_);
    constexpr std::size_t per_entry = sizeof(Entry) + 2 * sizeof(std::uint32_t);
    const std::size_t fit = std::max<std::size_t>(1, max_bytes / per_entry);
    // Rounding down keeps the masks valid: 100000 bytes at 32 per entry fit 3125, giving 2048. The
    // cap keeps position + 1 within the index's 32 bits.
    max_entries_ = std::bit_floor(std::min<std::size_t>(fit, std::size_t{1} << 30));
}

SeenIds::Digest SeenIds::digest_of(std::string_view id) const {
    unsigned char out[crypto_shorthash_siphashx24_BYTES];
    crypto_shorthash_siphashx24(out, reinterpret_cast<const unsigned char*>(id.data()), id.size(), key_);
    Digest d;
    std::memcpy(&d.a, out, 8);
    std::memcpy(&d.b, out + 8, 8);
    return d;
}

std::size_t SeenIds::bytes() const {
    return ring_.capacity() * sizeof(Entry) + index_.capacity() * sizeof(std::uint32_t);
}

// Needs a non-empty index. The probe ends because the index has twice as many slots as the ring
// has entries, so one is always empty.
std::size_t SeenIds::find_slot(const Digest& d, std::size_t* pos) const {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t s = d.a & mask;; s = (s + 1) & mask) {
        const std::uint32_t v = index_[s];
        if (v == 0) {
            *pos = kNone;
            return s;
        }
        if (ring_[v - 1].digest == d) {
            *pos = v - 1;
            return s;
        }
    }
}

bool SeenIds::contains(std::string_view id) const {
    // The index may have no slots here, which find_slot could not probe.
    if (count_ == 0) return false;
    std::size_t pos = kNone;
    find_slot(digest_of(id), &pos);
    return pos != kNone;
}

void SeenIds::insert(std::string_view id, Clock::time_point until) {
    if (ring_.empty()) resize(std::min(kSmallest, max_entries_));
    const Digest d = digest_of(id);
    std::size_t pos = kNone;
    // A repeated id keeps its first time and its place in the ring.
    if (find_slot(d, &pos); pos != kNone) return;
    if (count_ == ring_.size()) {
        if (ring_.size() < max_entries_) resize(ring_.size() * 2);
        else forget_oldest();
    }
    pos = (head_ + count_) & (ring_.size() - 1);
    ring_[pos] = Entry{d, until.time_since_epoch().count()};
    std::size_t found = kNone;
    // Probed again because resizing or forgetting may have moved the free slot.
    const std::size_t slot = find_slot(d, &found);
    index_[slot] = static_cast<std::uint32_t>(pos + 1);
    ++count_;
}

void SeenIds::expire(Clock::time_point now) {
    const auto ticks = now.time_since_epoch().count();
    while (count_ > 0 && ring_[head_].until <= ticks) forget_oldest();
    if (count_ == 0) {
        if (!ring_.empty()) resize(0);
    } else if (ring_.size() > kSmallest && count_ * 8 < ring_.size()) {
        // With 500 ids in a ring of 4096, this shrinks to 1024, leaving room before the next
        // doubling.
        resize(std::max(kSmallest, std::bit_ceil(count_ * 2)));
    }
}

void SeenIds::forget_oldest() {
    std::size_t pos = kNone;
    const std::size_t slot = find_slot(ring_[head_].digest, &pos);
    if (pos != kNone) erase_slot(slot);
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
}

// Linear probing without tombstones: the entries after the freed slot that
// may move back into it do, so that every probe still ends at an empty slot.
void SeenIds::erase_slot(std::size_t i) {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t j = (i + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
        const std::size_t home = ring_[index_[j] - 1].digest.a & mask;
        // An entry stays if its home lies cyclically in (i, j]. With i = 6, j = 1 of 8 slots, home
        // 7 stays and home 5 moves.
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        index_[i] = index_[j];
        i = j;
    }
    index_[i] = 0;
}

void SeenIds::resize(std::size_t capacity) {
    std::vector<Entry> ring;
    std::vector<std::uint32_t> index;
    if (capacity > 0) {
        ring.resize(capacity);
        index.assign(capacity * 2, 0);
        // Unrolls the ring so the oldest lands at 0, using the old head and size before the swap.
        for (std::size_t k = 0; k < count_; ++k) ring[k] = ring_[(head_ + k) & (ring_.size() - 1)];
    }
    ring_.swap(ring);
    index_.swap(index);
    head_ = 0;
    if (capacity == 0) count_ = 0;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t k = 0; k < count_; ++k) {
        std::size_t s = ring_[k].digest.a & mask;
        while (index_[s] != 0) s = (s + 1) & mask;
        index_[s] = static_cast<std::uint32_t>(k + 1);
    }
}

}  // namespace zevo::p2p
