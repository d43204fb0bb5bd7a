/*
 * Registers named metrics, takes snapshots of their values and writes them in the Prometheus text
 * format. Registration returns a reference to the metric, and asking again for the same name and
 * kind returns the same object. gather() copies names, help texts and values under the registry
 * lock, so encode_text works on plain data and needs no lock. node_metrics() holds the node's own
 * set, registered in the process-wide registry.
 */
#include "http/metrics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace zevo::http {

bool valid_metric_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        const bool digit = c >= '0' && c <= '9';
        // A digit is allowed anywhere but first: "p95" is valid, "95p" is not.
        if (!alpha && !(digit && i > 0)) return false;
    }
    return true;
}

// Returns an untyped pointer that the three typed methods cast back. The kind check makes those
// casts valid: a name registered as a counter can never come back as a gauge. A repeated
// registration keeps the first help text.
void* MetricsRegistry::find_or_add(std::string_view name, std::string_view help, MetricKind kind) {
    if (!valid_metric_name(name)) throw std::invalid_argument("invalid metric name: " + std::string(name));
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(name); it != entries_.end()) {
        if (it->second.kind != kind)
            throw std::invalid_argument("metric registered under another kind: " + std::string(name));
        return it->second.metric;
    }
    void* metric = nullptr;
    switch (kind) {
        // The address goes into the table and out to callers, so these containers must not move
        // their elements when they grow.
        case MetricKind::IntGauge: metric = &int_gauges_.emplace_back(); break;
        case MetricKind::FloatGauge: metric = &float_gauges_.emplace_back(); break;
        case MetricKind::Counter: metric = &counters_.emplace_back(); break;
    }
    entries_.emplace(std::string(name), Entry{std::string(help), kind, metric});
    return metric;
}

IntGauge& MetricsRegistry::int_gauge(std::string_view name, std::string_view help) {
    return *static_cast<IntGauge*>(find_or_add(name, help, MetricKind::IntGauge));
}
FloatGauge& MetricsRegistry::float_gauge(std::string_view name, std::string_view help) {
    return *static_cast<FloatGauge*>(find_or_add(name, help, MetricKind::FloatGauge));
}
Counter& MetricsRegistry::counter(std::string_view name, std::string_view help) {
    return *static_cast<Counter*>(find_or_add(name, help, MetricKind::Counter));
}

std::vector<MetricFamily> MetricsRegistry::gather() const {
    std::lock_guard lock(mutex_);
    std::vector<MetricFamily> out;
    out.reserve(entries_.size());
    for (const auto& [name, e] : entries_) {
        // The zero only fills the variant until the switch assigns the real value; the type
        // assigned there later picks the ValueText overload.
        MetricFamily f{name, e.help, e.kind, std::int64_t{0}};
        switch (e.kind) {
            case MetricKind::IntGauge: f.value = static_cast<const IntGauge*>(e.metric)->get(); break;
            case MetricKind::FloatGauge: f.value = static_cast<const FloatGauge*>(e.metric)->get(); break;
            case MetricKind::Counter: f.value = static_cast<const Counter*>(e.metric)->get(); break;
        }
        out.push_back(std::move(f));
    }
    return out;
}

MetricsRegistry& metrics_registry() {
    static MetricsRegistry registry;
    return registry;
}

// 12.0 gives "12" and 0.25 gives "0.25". The format wants the spellings NaN, +Inf and -Inf, which
// fmt would not produce, so these are handled first; they must also never reach the integer cast.
std::string format_sample_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Whole values up to 2^53 are written as integers; beyond that the
    // shortest form (possibly with an exponent) is exact and shorter.
    if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0)
        return fmt::format("{}", static_cast<std::int64_t>(v));
    return fmt::format("{}", v);
}

namespace {
std::string escape_help(std::string_view help) {
    std::string out;
    out.reserve(help.size());
    for (char c : help) {
        // A raw line break would end the HELP line early and turn the rest into a broken line.
        // Backslashes are doubled so that a literal backslash followed by n stays distinct from an
        // escaped line break.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}

// Integers have their own overloads, so a count above 2^53 is printed exactly and not rounded
// through a double.
struct ValueText {
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return format_sample_value(v); }
};
}  // namespace

std::string encode_text(const std::vector<MetricFamily>& families) {
    std::string out;
    for (const auto& f : families) {
        out += fmt::format("# HELP {} {}\n", f.name, escape_help(f.help));
        // Integer and float gauges share one type word, as the format does not tell them apart.
        out += fmt::format("# TYPE {} {}\n", f.name, f.kind == MetricKind::Counter ? "counter" : "gauge");
        out += fmt::format("{} {}\n", f.name, std::visit(ValueText{}, f.value));
    }
    return out;
}

NodeMetrics& node_metrics() {
    // Runs once, on the first call, so these metrics are missing from gather() until then. The
    // values are matched to the members of NodeMetrics by position: two swapped lines of the same
    // kind would still compile but report under each other's names.
    static NodeMetrics metrics = [] {
        auto& r = metrics_registry();
        return NodeMetrics{
            r.int_gauge("zevo_peers_total", "Number of active swarm peers"),
            r.float_gauge("zevo_vram_allocated_gb", "Currently allocated VRAM in GB"),
            r.float_gauge("zevo_vram_total_gb", "Total GPU VRAM in GB"),
            r.int_gauge("zevo_local_credits", "Local inference credit balance"),
            r.float_gauge("zevo_gpu_temp_celsius", "GPU core temperature in Celsius"),
            r.counter("zevo_http_requests_total", "Total HTTP requests handled"),
        };
    }();
    return metrics;
}

}  // namespace zevo::http
