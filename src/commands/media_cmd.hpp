#pragma once
// Commands of speech and media: speech to text, text to speech, music and media links.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& media_rows();

}  // namespace zevo::commands
