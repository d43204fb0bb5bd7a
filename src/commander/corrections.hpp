#pragma once
// User corrections of wrong answers, kept as notes of the local memory store
// (key "correction_{unix seconds}", category "correction"; further
// corrections within the same second get "correction_{unix seconds}_{n}",
// n from 2).
#include <string>

#include "base/result.hpp"

namespace zevo::commander {

// Stores "YANLIŞ: {wrong, first 200 characters} | DOĞRUSU: {correction,
// first 400 characters}"; the memory store's error text on failure.
Status store_user_correction(const std::string& wrong_answer, const std::string& correction);

}  // namespace zevo::commander
