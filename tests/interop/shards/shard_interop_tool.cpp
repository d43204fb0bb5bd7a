// Answers one line per request line read from stdin:
//   hash HEX                                  -> SipHash-1-3 (key 0, 0) as 16 hex digits
//   node NANOS PID                            -> the node identifier made from them
//   choose NODE MODEL TOTAL_PARTS COUNT WANT  -> chosen part indices, comma-separated ("-" for none)
#include <iostream>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "shards/assignment.hpp"

int main() {
    using namespace zevo;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op == "hash") {
            std::string hex;
            in >> hex;
            if (hex == "-") hex.clear();
            auto bytes = base::hex_decode(hex);
            if (!bytes) return 2;
            char out[17];
            std::snprintf(out, sizeof out, "%016llx",
                          static_cast<unsigned long long>(shards::siphash13(
                              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))));
            std::cout << out << "\n";
        } else if (op == "node") {
            std::uint64_t nanos = 0;
            std::uint32_t pid = 0;
            in >> nanos >> pid;
            std::cout << shards::node_id_for(nanos, pid) << "\n";
        } else if (op == "choose") {
            std::string node, model;
            std::uint32_t total = 0;
            std::size_t count = 0;
            std::uint64_t want = 0;
            in >> node >> model >> total >> count >> want;
            std::string out;
            for (std::size_t i : shards::choose_parts(node, model, total, count, want))
                out += (out.empty() ? "" : ",") + std::to_string(i);
            std::cout << (out.empty() ? "-" : out) << "\n";
        } else {
            return 2;
        }
        std::cout.flush();
    }
    return 0;
}
