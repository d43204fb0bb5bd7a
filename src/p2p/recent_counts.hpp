#pragma once
// How often each key (a source address) did something lately: counts that
// are halved once per period, a key forgotten when its count reaches zero,
// at most `remembered` keys (one not remembered counts as none). Used to
// tell an address that asks far more than others from one that asks little.
// Not thread-safe.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace zevo::p2p {

class RecentCounts {
public:
    using Clock = std::chrono::steady_clock;
    explicit RecentCounts(std::size_t remembered) : remembered_(remembered) {}

    // One more for `key` at `now`; counts are halved first for each whole
    // `period` (at least 1 s) since they were last halved.
    void add(const std::string& key, Clock::duration period, Clock::time_point now) {
        period = std::max<Clock::duration>(period, std::chrono::seconds(1));
        if (now - halved_at_ >= period) {
            const auto halvings = std::min<Clock::duration::rep>((now - halved_at_) / period, 63);
            for (auto it = counts_.begin(); it != counts_.end();)
                if ((it->second >>= halvings) == 0) it = counts_.erase(it);
                else ++it;
            halved_at_ = now;
        }
        auto it = counts_.find(key);
        if (it != counts_.end()) ++it->second;
        else if (counts_.size() < remembered_) counts_.emplace(key, 1);
    }
    std::size_t of(const std::string& key) const {
        auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }
    std::size_t size() const { return counts_.size(); }

private:
    const std::size_t remembered_;
    std::map<std::string, std::size_t> counts_;
    Clock::time_point halved_at_{};
};

}  // namespace zevo::p2p
