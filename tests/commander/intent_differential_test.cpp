/*
 * Compares the keyword classifier with a separate Python implementation, row by row, where a row
 * holds the intent followed by four parameters. The test is skipped when Python or its regex
 * module is absent, and a final tally makes sure the generated requests reach each kind.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../../bench/intent_corpus.hpp"
#include "base/process.hpp"

using namespace zevo;

// The keyword stage against the plain Python reference of the same rules on a
// generated corpus: every request must give the same intent and parameters.
TEST(IntentDifferential, AgreesWithThePythonReference) {
    base::ProcessSpec probe;
    probe.argv = {"/usr/bin/python3", "-c", "import regex"};
    auto has_regex = base::run_process(probe);
    if (!has_regex || !has_regex->success()) GTEST_SKIP() << "Debian's python3 with python3-regex is not installed";

    const auto corpus = bench::intent_corpus(3000, 7);
    auto ref = bench::run_intent_reference(corpus, std::string(ZEVO_SOURCE_DIR) + "/bench/ref/intent_ref.py");
    ASSERT_TRUE(ref.ok()) << ref.error();
    std::size_t differ = 0;
    std::map<std::string, std::size_t> seen;  // intents and parameters the corpus reaches
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto ours = bench::intent_row(commander::classify_intent(corpus[i], false));
        ++seen[ours[0].get<std::string>()];
        for (std::size_t k = 1; k < 5; ++k)
            if (!ours[k].is_null()) ++seen["param " + std::to_string(k)];
        // The && raises the count only for rows that differ; the first ten are printed and later
        // ones just counted.
        if (ours != ref->rows[i] && ++differ <= 10)
            ADD_FAILURE() << nlohmann::json(corpus[i]).dump() << "\n ours: " << ours.dump()
                          << "\n  ref: " << ref->rows[i].dump();
    }
    EXPECT_EQ(differ, 0u);
    // A kind that was never seen is created here as 0 and fails, so agreement on a one-sided
    // corpus does not pass.
    for (const char* kind : {"CreateFolder", "CreateFile", "ReadFile", "SendEmail", "BuildSite", "GenerateGraphic",
                             "CreativeContent", "GeneralQuery", "param 1", "param 2", "param 3", "param 4"})
        EXPECT_GE(seen[kind], 10u) << kind;
}
