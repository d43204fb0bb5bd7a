#pragma once
// User corrections of wrong answers, kept as notes of the local memory store
// (key "correction_{unix seconds}", category "correction"). A correction
// never replaces another: when the key is taken (an earlier one of the same
// second, from this process, an earlier run or another node on the same
// data folder) it gets "correction_{unix seconds}_{n}", the next free n
// from 2.
#include <string>

#include "base/result.hpp"

namespace zevo::commander {

// Stores "YANLIŞ: {wrong, first 200 characters} | DOĞRUSU: {correction,
// first 400 characters}"; the memory store's error text on failure.
Status store_user_correction(const std::string& wrong_answer, const std::string& correction);

}  // namespace zevo::commander
