/*
 * Both ends share one ChannelCore, whose mutex guards the queue, the sender count and the receiver
 * flag. Senders wait on `writable` and signal `readable`; the receiver does the opposite, and both
 * signal after releasing the lock. A handle that is default-constructed or moved from has no core,
 * and its calls return at once with Closed or nullopt instead of blocking.
 */
#pragma once
// Bounded multi-producer, single-consumer channel. Senders are cheap handles
// that share one queue; when the receiver is gone, sends fail; when every
// sender is gone and the queue is empty, receives end.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zevo::base {

// Full is temporary, while Closed is final: receiver_alive never turns true again, and an empty
// handle also answers Closed.
enum class SendStatus { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelCore {
    explicit ChannelCore(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    // Signalled when a value arrives and when a sender leaves, since either can end a receive.
    std::condition_variable readable;
    // Signalled when a value is taken and when the receiver closes.
    std::condition_variable writable;
    std::deque<T> queue;
    size_t capacity;
    // Kept apart from the shared_ptr count, which also includes the receiver's reference.
    size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> on_item;  // wakes an async reader; called outside the lock
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    // Takes over the other handle's place in the count; the other is left without a core, so its
    // destructor subtracts nothing.
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    // The by-value parameter has already done the counting. After the swap it holds the old core,
    // and its destructor detaches from that.
    Sender& operator=(Sender other) {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { detach(); }

    bool valid() const { return core_ != nullptr; }

    // Never blocks: a full channel answers Full and the value is dropped.
    SendStatus try_send(T value) {
        if (!core_) return SendStatus::Closed;
        std::function<void()> wake;
        {
            std::lock_guard lock(core_->mutex);
            // Tested before the capacity, so a full queue with no receiver reports Closed and
            // callers do not retry in vain.
            if (!core_->receiver_alive) return SendStatus::Closed;
            if (core_->queue.size() >= core_->capacity) return SendStatus::Full;
            core_->queue.push_back(std::move(value));
            // Copied under the lock and called after it, so the callback may use the channel
            // itself without deadlocking, and a close() meanwhile cannot destroy it in mid-call.
            wake = core_->on_item;
        }
        core_->readable.notify_one();
        if (wake) wake();
        return SendStatus::Sent;
    }

    // Waits for room; Closed when the receiver is gone.
    SendStatus send(T value) { return send_until(std::move(value), std::chrono::steady_clock::time_point::max()); }

    // Waits for room at most until the deadline: Full when it passes (the
    // value is dropped), Closed when the receiver is gone.
    SendStatus send_for(T value, std::chrono::milliseconds timeout) {
        return send_until(std::move(value), std::chrono::steady_clock::now() + timeout);
    }
    SendStatus send_until(T value, std::chrono::steady_clock::time_point deadline) {
        if (!core_) return SendStatus::Closed;
        std::function<void()> wake;
        {
            std::unique_lock lock(core_->mutex);
            // Also true when the receiver is gone, so a blocked sender wakes up; that is why
            // receiver_alive is tested again after the wait.
            auto room = [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; };
            if (deadline == std::chrono::steady_clock::time_point::max())
                core_->writable.wait(lock, room);
            else if (!core_->writable.wait_until(lock, deadline, room))
                return SendStatus::Full;
            if (!core_->receiver_alive) return SendStatus::Closed;
            core_->queue.push_back(std::move(value));
            wake = core_->on_item;
        }
        core_->readable.notify_one();
        if (wake) wake();
        return SendStatus::Sent;
    }

    // Only a snapshot: after false, the receiver may close before the next send, so the send's own
    // status is what counts.
    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            --core_->senders;
        }
        // Sent after the count drops, so a receiver blocked on an empty queue sees zero senders
        // and ends its wait.
        core_->readable.notify_all();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        // Closes the old channel first, so its blocked senders get Closed instead of waiting for a
        // receiver that is gone.
        close();
        core_ = std::move(other.core_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    bool valid() const { return core_ != nullptr; }

    // Gives nullopt both for a queue that is empty for now and for an ended channel;
    // senders_gone() tells them apart.
    std::optional<T> try_recv() {
        if (!core_) return std::nullopt;
        std::optional<T> out;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->queue.empty()) return std::nullopt;
            out.emplace(std::move(core_->queue.front()));
            core_->queue.pop_front();
        }
        core_->writable.notify_one();
        return out;
    }

    // Waits for a value; nullopt once every sender is gone and nothing is left.
    std::optional<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }

    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // Called (outside the channel's lock) whenever a value arrives.
    void set_on_item(std::function<void()> wake) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        // Values queued before this call do not trigger the callback, so drain the queue once
        // after setting it.
        core_->on_item = std::move(wake);
    }

    bool senders_gone() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        // False while values are left, so a reader that stops on true has not skipped queued ones.
        return core_->senders == 0 && core_->queue.empty();
    }

    // Drops the values still queued. All senders are notified, not one, because each blocked one
    // has to return Closed. A second call does nothing.
    void close() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            core_->queue.clear();
            core_->on_item = nullptr;
        }
        core_->writable.notify_all();
        core_.reset();
    }

private:
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!core_) return std::nullopt;
        std::optional<T> out;
        {
            std::unique_lock lock(core_->mutex);
            auto ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
            if (deadline == std::chrono::steady_clock::time_point::max())
                core_->readable.wait(lock, ready);
            else if (!core_->readable.wait_until(lock, deadline, ready))
                return std::nullopt;
            // Ready with an empty queue means the last sender has left; values queued before that
            // are still delivered first.
            if (core_->queue.empty()) return std::nullopt;
            out.emplace(std::move(core_->queue.front()));
            core_->queue.pop_front();
        }
        core_->writable.notify_one();
        return out;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The Sender built here raises the count from 0 to 1. One copy makes it 2, and recv() ends once
// both are destroyed and the queue is empty.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace zevo::base
