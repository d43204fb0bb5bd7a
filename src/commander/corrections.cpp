#include "commander/corrections.hpp"

#include <algorithm>

#include "base/time_fmt.hpp"
#include "memory/notes.hpp"
#include "models/text.hpp"

namespace zevo::commander {

Status store_user_correction(const std::string& wrong_answer, const std::string& correction) {
    const std::int64_t secs = std::max<std::int64_t>(0, base::unix_seconds());
    const std::string value =
        "YANLIŞ: " + models::first_chars(wrong_answer, 200) + " | DOĞRUSU: " + models::first_chars(correction, 400);
    return memory::memory_store_local("correction_" + std::to_string(secs), value, "correction");
}

}  // namespace zevo::commander
