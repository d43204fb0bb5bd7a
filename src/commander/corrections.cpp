/*
 * Packs a wrong answer and its correction into one note, keyed by the clock, and hands it to the
 * local memory store.
 */
#include "commander/corrections.hpp"

#include <algorithm>

#include "base/time_fmt.hpp"
#include "memory/notes.hpp"
#include "models/text.hpp"

namespace zevo::commander {

Status store_user_correction(const std::string& wrong_answer, const std::string& correction) {
    const std::string value =
        "YANLIŞ: " + models::first_chars(wrong_answer, 200) + " | DOĞRUSU: " + models::first_chars(correction, 400);
    // A clock set before 1970 counts as 0, so the key holds no minus sign.
    const std::int64_t secs = std::max<std::int64_t>(0, base::unix_seconds());
    auto stored = memory::memory_add_local("correction_" + std::to_string(secs), value, "correction");
    if (!stored) return std::move(stored).take_error();
    return Status::success();
}

}  // namespace zevo::commander
