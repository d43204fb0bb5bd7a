#pragma once
// The process-wide metrics registry and its text exposition (format 0.0.4).
//
// Metrics have no labels: one family holds one sample. Three kinds: integer
// gauges, float gauges and counters. The registry hands out a metric by name,
// creating it on first use and returning the same one afterwards; every
// metric is updated with single atomic operations, so any thread may set or
// read it. `gather` lists the families in name order.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zevo::http {

class IntGauge {
public:
    void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
    std::int64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

class FloatGauge {
public:
    void set(double v) { value_.store(v, std::memory_order_relaxed); }
    double get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0.0};
};

class Counter {
public:
    void inc(std::uint64_t by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
    std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

enum class MetricKind { IntGauge, FloatGauge, Counter };

// One family as gathered: its name, help text, kind and current value.
struct MetricFamily {
    std::string name;
    std::string help;
    MetricKind kind;
    std::variant<std::int64_t, double, std::uint64_t> value;
};

class MetricsRegistry {
public:
    // The metric named `name`, created with `help` on first use. Asking for
    // an existing name under another kind, or a name that is not a valid
    // metric name, is a programming fault (std::invalid_argument).
    IntGauge& int_gauge(std::string_view name, std::string_view help);
    FloatGauge& float_gauge(std::string_view name, std::string_view help);
    Counter& counter(std::string_view name, std::string_view help);

    std::vector<MetricFamily> gather() const;

private:
    struct Entry {
        std::string help;
        MetricKind kind;
        void* metric;
    };
    void* find_or_add(std::string_view name, std::string_view help, MetricKind kind);

    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::deque<IntGauge> int_gauges_;
    std::deque<FloatGauge> float_gauges_;
    std::deque<Counter> counters_;
};

// The registry of this process.
MetricsRegistry& metrics_registry();

// Letters, digits, '_' and ':', not starting with a digit.
bool valid_metric_name(std::string_view name);

// A sample value as the exposition writes it: a whole value without a
// decimal point ("20"), "NaN", "+Inf", "-Inf", otherwise the shortest text
// that reads back as the same double.
std::string format_sample_value(double v);

// The text exposition of the families: "# HELP" (backslash and line feed
// escaped), "# TYPE" (gauge or counter) and the sample line, each ended by a
// line feed.
std::string encode_text(const std::vector<MetricFamily>& families);

// The node's six metrics, registered together in the process-wide registry
// on first use.
struct NodeMetrics {
    IntGauge& peers_total;
    FloatGauge& vram_allocated_gb;
    FloatGauge& vram_total_gb;
    IntGauge& local_credits;
    FloatGauge& gpu_temp_celsius;
    Counter& http_requests_total;
};
NodeMetrics& node_metrics();

}  // namespace zevo::http
