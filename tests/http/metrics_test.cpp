// The metrics registry and its text exposition.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "http/metrics.hpp"

namespace zevo::http {
namespace {

// Pins the exact text that metrics are exported as, then the rules that bind a name to one metric.
// Each test works on plain values or on its own MetricsRegistry, so no state passes between them.
TEST(MetricsText, SampleValuesAreSpelledAsTheFormatWants) {
    // 45.29999923706055 is the float 45.3 widened to double: it must keep those digits, not be
    // rounded back to 45.3.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {20.0, "20"},   {0.0, "0"},      {-3.0, "-3"}, {0.5, "0.5"}, {45.29999923706055, "45.29999923706055"},
        {std::nan(""), "NaN"}, {inf, "+Inf"}, {-inf, "-Inf"}, {1e300, "1e+300"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_sample_value(c.value), c.text) << c.value;
}

TEST(MetricsText, FamiliesComeInNameOrderWithEscapedHelp) {
    MetricsRegistry r;
    r.counter("b_requests_total", "Requests").inc(3);
    r.float_gauge("a_temp", "Back\\slash and\nnewline").set(1.25);
    r.int_gauge("c_items", "Items").set(-4);
    // Registered as b, a, c but written as a, b, c. In the help text one backslash becomes two,
    // and the newline becomes a backslash and an n.
    EXPECT_EQ(encode_text(r.gather()),
              "# HELP a_temp Back\\\\slash and\\nnewline\n# TYPE a_temp gauge\na_temp 1.25\n"
              "# HELP b_requests_total Requests\n# TYPE b_requests_total counter\nb_requests_total 3\n"
              "# HELP c_items Items\n# TYPE c_items gauge\nc_items -4\n");
}

TEST(MetricsRegistry, ANameIsOneMetricOfOneKind) {
    MetricsRegistry r;
    auto& g = r.int_gauge("x", "first help");
    g.set(5);
    EXPECT_EQ(&r.int_gauge("x", "other help"), &g);
    EXPECT_EQ(r.gather().at(0).help, "first help");
    // "x" is already an int gauge. The other two names fail on a leading digit and a hyphen.
    EXPECT_THROW(r.counter("x", "h"), std::invalid_argument);
    EXPECT_THROW(r.counter("1x", "h"), std::invalid_argument);
    EXPECT_THROW(r.counter("a-b", "h"), std::invalid_argument);
}

}  // namespace
}  // namespace zevo::http
