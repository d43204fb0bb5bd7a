#include "http/routes/memory_graph.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation/agents_store.hpp"
#include "base/utf8.hpp"
#include "http/gates.hpp"
#include "memory/graph_reads.hpp"
#include "memory/text_limits.hpp"
#include "memory/vector_memory.hpp"

namespace zevo::http {

using nlohmann::json;

namespace {

constexpr const char* kPalette[] = {"#00e5ff", "#22c55e", "#a855f7", "#f59e0b", "#ef4444",
                                    "#3b82f6", "#ec4899", "#14b8a6", "#eab308", "#f97316"};

// The graph as it is built, held to the answer budget of JSON as sent: a
// node is added together with its edges only when both fit; each kind of
// node stops at its first that does not (keeping its store's order), and
// the next kind goes on with what is left.
class Graph {
public:
    using Edges = std::vector<std::pair<std::string, std::string>>;  // (from, to)

    // A node and its edges; false when they do not fit.
    bool add(const std::string& id, const std::string& label, const char* color, unsigned size, const char* type,
             const Edges& edges) {
        std::size_t bytes = kNodeBytes + memory::json_text_size(id) + memory::json_text_size(label);
        for (const auto& [from, to] : edges)
            bytes += kEdgeBytes + memory::json_text_size(from) + memory::json_text_size(to);
        if (bytes > left_) return false;
        left_ -= bytes;
        nodes_.push_back(json{{"color", color}, {"id", id}, {"label", label}, {"size", size}, {"type", type}});
        for (const auto& [from, to] : edges) edges_.push_back(json{{"from", from}, {"to", to}});
        return true;
    }

    // Adds a node of a meshed kind and links it with the next pseudo-random value.
    bool meshed(const std::string& id, const std::string& label, const char* color, unsigned size, const char* type,
                const std::string& kind) {
        auto& group = groups_[kind];
        const std::size_t n = group.size();
        const std::uint32_t r = graph_link_value(state_);
        Edges edges;
        if (n == 0) {
            edges.emplace_back("core", id);
        } else {
            edges.emplace_back(group[n - 1], id);
            if (n > 3) edges.emplace_back(group[r % n], id);
            if (n % 7 == 0) edges.emplace_back(group[0], id);
            if (n % 13 == 0) edges.emplace_back("core", id);
        }
        if (!add(id, label, color, size, type, edges)) return false;
        group.push_back(id);
        return true;
    }
    std::optional<std::string> hub(const std::string& kind) const {
        auto it = groups_.find(kind);
        if (it == groups_.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    }
    // What the stores may still hand over (ids and labels are at most that).
    std::size_t left() const { return left_; }
    json answer() && { return json{{"edges", std::move(edges_)}, {"nodes", std::move(nodes_)}}; }

private:
    // A node's keys, color, size and punctuation; an edge's keys and punctuation.
    static constexpr std::size_t kNodeBytes = 96;
    static constexpr std::size_t kEdgeBytes = 24;
    json nodes_ = json::array();
    json edges_ = json::array();
    std::map<std::string, std::vector<std::string>> groups_;
    std::uint64_t state_ = kGraphSeed;
    std::size_t left_ = memory::MAX_ANSWER_TEXT_BYTES - 64;  // the outer object
};

// The first `count` characters (code points) of a text.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t i = 0, seen = 0;
    while (i < text.size() && seen < count) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++seen;
    }
    return text.substr(0, std::min(i, text.size()));
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::uint32_t graph_link_value(std::uint64_t& state) {
    state = state * 1103515245ull + 12345ull;
    return static_cast<std::uint32_t>((state >> 8) & 0x7FFFFFFFull);
}

json build_memory_graph() {
    Graph g;
    g.add("core", "ZEVO CORE", "#f5c518", 16, "core", {});
    const auto from_core = [](const std::string& id) { return Graph::Edges{{"core", id}}; };

    if (auto agents = automation::list_autonomous_agents()) {
        std::size_t i = 0;
        for (const auto& agent : *agents) {
            const std::string id = "agent:" + agent.agent_id;
            if (!g.add(id, agent.name, kPalette[i++ % 10], 12, "agent", from_core(id))) break;
        }
    }
    if (auto skills = memory::newest_skill_labels(150, g.left()))
        for (const auto& [skill_id, name] : *skills)
            if (!g.meshed("skill:" + skill_id, name, "#9aa7b8", 6, "skill", "skill")) break;
    if (auto keys = memory::newest_note_keys(80, g.left()))
        for (const auto& key : *keys)
            if (!g.meshed("mem:" + key, key, "#6b7a8d", 5, "memory", "memory")) break;
    if (auto tasks = memory::first_task_labels(40, g.left()))
        for (const auto& [task_id, name] : *tasks)
            if (!g.meshed("task:" + task_id, name, "#fbbf24", 5, "task", "task")) break;
    if (auto vectors = memory::graph_vector_memory(250, g.left())) {
        for (const auto& [row_id, content] : *vectors) {
            std::string label = first_chars(content, 26);
            if (blank(label)) label = "bilgi #" + std::to_string(row_id);
            if (!g.meshed("vec:" + std::to_string(row_id), label, "#3fb8b0", 3, "vector", "vector")) break;
        }
    }
    const auto memory_hub = g.hub("memory");
    const auto vector_hub = g.hub("vector");
    const auto skill_hub = g.hub("skill");
    auto clients = online_clients_snapshot();
    std::stable_sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::size_t n = 0;
    for (const auto& [client_id, last_seen] : clients) {
        (void)last_seen;
        const std::string id = "user:" + client_id;
        auto edges = from_core(id);
        if (memory_hub) edges.emplace_back(id, *memory_hub);
        if (vector_hub) edges.emplace_back(id, *vector_hub);
        else if (skill_hub) edges.emplace_back(id, *skill_hub);
        if (!g.add(id, "Online user " + std::to_string(++n), "#4dd2ff", 9, "user", edges)) break;
    }
    return std::move(g).answer();
}

Answer route_memory_graph(const Request&) {
    return json_response("200 OK", build_memory_graph().dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace zevo::http
