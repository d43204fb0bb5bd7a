#pragma once
// Tests that need something from the machine (a library, a package, a
// display) skip when it is missing on a developer's machine. In CI, where the
// install scripts put all of them in place, ZEVO_TEST_STRICT=1 turns such a
// skip into a failure so that a missing dependency never passes silently.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace zevo::testing {

inline bool strict_tests() {
    const char* v = std::getenv("ZEVO_TEST_STRICT");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace zevo::testing

// Use in place of GTEST_SKIP() where the reason is a missing dependency;
// the reason streams after it as with GTEST_SKIP().
#define ZEVO_SKIP_MISSING()                                                                  \
    return GTEST_MESSAGE_(::zevo::testing::strict_tests() ? "Missing dependency (ZEVO_TEST_STRICT=1)" \
                                                          : "Skipped",                         \
                          ::zevo::testing::strict_tests() ? ::testing::TestPartResult::kFatalFailure \
                                                          : ::testing::TestPartResult::kSkip)
