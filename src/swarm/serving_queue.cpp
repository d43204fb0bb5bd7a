#include "swarm/serving_queue.hpp"

#include <algorithm>
#include <tuple>

namespace zevo::swarm {

ServingQueue::Counts ServingQueue::counts_of(const std::map<std::string, Counts>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? Counts{} : it->second;
}

void ServingQueue::count(const Request& r, std::size_t Counts::*field, bool add) {
    for (auto* m : {&peers_, &sources_}) {
        const std::string& key = m == &peers_ ? r.peer : r.source;
        Counts& c = (*m)[key];
        if (add) ++(c.*field);
        else if (c.*field > 0) --(c.*field);
        if (c.serving == 0 && c.waiting == 0) m->erase(key);
    }
}


bool ServingQueue::may_serve(const Request& r) const {
    return serving_ < at_once_ && counts_of(peers_, r.peer).serving < share_.at_once_per_peer &&
           counts_of(sources_, r.source).serving < share_.at_once_per_source;
}

void ServingQueue::give_up_expired(Clock::time_point now, std::vector<Request>& given_up) {
    // Arrival order: the expired ones are at the front.
    while (!waiting_.empty() && now - waiting_.front().arrived >= wait_limit_) {
        count(waiting_.front(), &Counts::waiting, false);
        given_up.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
}

bool ServingQueue::push_out_for(const std::string& source, std::vector<Request>& given_up) {
    // An address gives up its latest when it has more waiting than the
    // newcomer's address would have with it, or as many but asked more than
    // twice as much lately; of those, the one with the most waiting, then
    // the one that asked the most. Neither rule lets two addresses take
    // turns pushing each other out.
    const std::size_t mine = counts_of(sources_, source).waiting + 1;
    const std::size_t my_asks = asked_.of(source);
    const std::string* victim = nullptr;
    std::pair<std::size_t, std::size_t> worst{0, 0};
    for (const auto& [key, c] : sources_) {
        if (c.waiting == 0 || c.waiting < mine) continue;
        const std::size_t asks = asked_.of(key);
        if (c.waiting == mine && asks <= 2 * my_asks) continue;
        const std::pair<std::size_t, std::size_t> weight{c.waiting, asks};
        if (!victim || weight > worst) {
            victim = &key;
            worst = weight;
        }
    }
    if (!victim) return false;
    const std::string heaviest = *victim;
    auto it = std::find_if(waiting_.rbegin(), waiting_.rend(), [&](const Request& r) { return r.source == heaviest; });
    count(*it, &Counts::waiting, false);
    given_up.push_back(std::move(*it));
    waiting_.erase(std::next(it).base());
    return true;
}

ServingQueue::Admission ServingQueue::admit(Request r, Clock::time_point now, std::vector<Request>& given_up) {
    std::lock_guard lock(mutex_);
    give_up_expired(now, given_up);
    asked_.add(r.source, wait_limit_, now);
    if (may_serve(r)) {
        ++serving_;
        count(r, &Counts::serving, true);
        return Admission::Serve;
    }
    if (counts_of(peers_, r.peer).waiting >= share_.room_per_peer ||
        counts_of(sources_, r.source).waiting >= share_.room_per_source)
        return Admission::Refuse;
    if (waiting_.size() >= room_ && !push_out_for(r.source, given_up)) return Admission::Refuse;
    count(r, &Counts::waiting, true);
    waiting_.push_back(std::move(r));
    return Admission::Wait;
}

std::optional<ServingQueue::Request> ServingQueue::done(const Request& finished, Clock::time_point now,
                                                        std::vector<Request>& given_up) {
    std::lock_guard lock(mutex_);
    give_up_expired(now, given_up);
    if (serving_ > 0) --serving_;
    count(finished, &Counts::serving, false);
    // Next in turn: the fewest places of its address, then of its peer, then
    // the least asked lately by its address, then the earliest.
    auto it = waiting_.end();
    std::tuple<std::size_t, std::size_t, std::size_t> best;
    for (auto r = waiting_.begin(); r != waiting_.end(); ++r) {
        if (!may_serve(*r)) continue;
        const std::tuple key{counts_of(sources_, r->source).serving, counts_of(peers_, r->peer).serving,
                             asked_.of(r->source)};
        if (it == waiting_.end() || key < best) {
            it = r;
            best = key;
        }
    }
    if (it == waiting_.end()) return std::nullopt;
    Request next = std::move(*it);
    waiting_.erase(it);
    count(next, &Counts::waiting, false);
    ++serving_;
    count(next, &Counts::serving, true);
    return next;
}

std::size_t ServingQueue::serving() const {
    std::lock_guard lock(mutex_);
    return serving_;
}

std::size_t ServingQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::size_t ServingQueue::serving_of_peer(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    return counts_of(peers_, peer).serving;
}

std::size_t ServingQueue::waiting_of_peer(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    return counts_of(peers_, peer).waiting;
}

}  // namespace zevo::swarm
