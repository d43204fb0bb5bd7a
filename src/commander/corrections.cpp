#include "commander/corrections.hpp"

#include <algorithm>
#include <mutex>

#include "base/time_fmt.hpp"
#include "memory/notes.hpp"
#include "models/text.hpp"

namespace zevo::commander {

namespace {

// Keys are chosen and written under one lock, so corrections stored within
// the same second each keep a row of their own.
struct KeyState {
    std::mutex mutex;
    std::int64_t last_secs = -1;
    int same_second = 0;
};

KeyState& key_state() {
    static KeyState s;
    return s;
}

}  // namespace

Status store_user_correction(const std::string& wrong_answer, const std::string& correction) {
    const std::string value =
        "YANLIŞ: " + models::first_chars(wrong_answer, 200) + " | DOĞRUSU: " + models::first_chars(correction, 400);
    auto& s = key_state();
    std::lock_guard lock(s.mutex);
    const std::int64_t secs = std::max<std::int64_t>(0, base::unix_seconds());
    s.same_second = secs == s.last_secs ? s.same_second + 1 : 1;
    s.last_secs = secs;
    std::string key = "correction_" + std::to_string(secs);
    if (s.same_second > 1) key += "_" + std::to_string(s.same_second);
    return memory::memory_store_local(key, value, "correction");
}

}  // namespace zevo::commander
