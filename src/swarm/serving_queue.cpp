#include "swarm/serving_queue.hpp"

namespace zevo::swarm {

void ServingQueue::give_up_expired(Clock::time_point now, std::vector<Request>& given_up) {
    // Arrival order: the expired ones are at the front.
    while (!waiting_.empty() && now - waiting_.front().arrived >= wait_limit_) {
        given_up.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
}

ServingQueue::Admission ServingQueue::admit(Request r, Clock::time_point now, std::vector<Request>& given_up) {
    std::lock_guard lock(mutex_);
    give_up_expired(now, given_up);
    if (serving_ < at_once_) {
        ++serving_;
        return Admission::Serve;
    }
    if (waiting_.size() >= room_) return Admission::Refuse;
    waiting_.push_back(std::move(r));
    return Admission::Wait;
}

std::optional<ServingQueue::Request> ServingQueue::done(Clock::time_point now, std::vector<Request>& given_up) {
    std::lock_guard lock(mutex_);
    give_up_expired(now, given_up);
    if (waiting_.empty()) {
        if (serving_ > 0) --serving_;
        return std::nullopt;
    }
    Request next = std::move(waiting_.front());
    waiting_.pop_front();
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

}  // namespace zevo::swarm
