// Shard request-response throughput on loopback: one ShardRequest, one
// ShardResponse {found, data} per stream ("/zevo/shard/1", CBOR), sequential
// exchanges between two of our hosts, and beside it a js-libp2p pair doing the
// same exchange (tests/interop/p2p/shard_rr_peer.mjs). Prints a table; the
// goals are at least 3x js-libp2p's exchanges per second on the 1 MiB and
// ~10 MiB answers. Usage: shard_rr_bench [--check] [--zevo-only]
// (--zevo-only skips the js half, for profiling our side alone)
//
// Sizes are the encoded response: every data byte is >= 24, so it takes two
// bytes on the wire, and the largest row stays just under the 10 MiB cap.
#include "base/process.hpp"
#include "bench_goals.hpp"
#include "p2p/request_response.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

using namespace zevo::p2p;
using zevo::Result;

namespace {

struct Row {
    const char* label;
    std::size_t data_bytes;
    int exchanges;
};
const Row ROWS[] = {
    {"1 KiB", 512, 2000},
    {"1 MiB", 524'288, 60},
    {"~10 MiB", 5'242'000, 8},
};

struct Measured {
    std::size_t wire = 0;
    double ms = -1;
};

Bytes shard_data(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(24 + (i * 31) % 232);
    return b;
}

Task<Result<double>> exchanges(RequestResponse& rr, PeerId peer, int count, std::size_t expect) {
    auto start = std::chrono::steady_clock::now();
    Bytes req = encode_shard_request({"deepseek-v4", 7});
    for (int i = 0; i < count; ++i) {
        // Decoded as it arrives, as the swarm engine's requests are.
        ShardResponseDecoder decoder(rr.config().max_response_bytes);
        auto r = co_await rr.request(peer, req, [&decoder](ByteView piece) { return decoder.feed(piece); });
        if (!r) co_return Result<double>::fail(r.error());
        auto d = decoder.finish();
        if (!d || !d->found || d->data.size() != expect) co_return Result<double>::fail("response differs");
    }
    co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::map<std::size_t, Measured> run_ours(std::string& note) {
    std::map<std::size_t, Measured> out;
    Host server, client;
    // Answers built before the clock starts, one per exchange, each handed
    // over whole (the js responder likewise sends an answer built beforehand).
    auto answers = std::make_shared<std::vector<Bytes>>();
    RequestResponse served(server, {}, [answers](const PeerId&, Bytes body) -> Task<Result<Bytes>> {
        auto req = decode_shard_request(body);
        if (!req) co_return Result<Bytes>::fail(req.error());
        if (answers->empty()) co_return Result<Bytes>::fail("no answer left");
        Bytes answer = std::move(answers->back());
        answers->pop_back();
        co_return answer;
    });
    RequestResponse asking(client, {}, [](const PeerId&, Bytes) -> Task<Result<Bytes>> {
        co_return Result<Bytes>::fail("not served");
    });
    auto addr = server.listen(Multiaddr::tcp("127.0.0.1", 0));
    if (!addr) {
        note += " listen: " + addr.error();
        return out;
    }
    auto target = addr->with_peer_id(server.peer_id());
    auto dialled = client.run<Result<PeerId>>([&] { return client.dial(target); });
    if (!dialled) {
        note += " dial: " + dialled.error();
        return out;
    }
    for (const auto& row : ROWS) {
        Bytes encoded = encode_shard_response({true, shard_data(row.data_bytes)});
        server.invoke([&] { answers->assign(static_cast<std::size_t>(row.exchanges), encoded); });
        auto ms = client.run<Result<double>>(
            [&] { return exchanges(asking, server.peer_id(), row.exchanges, row.data_bytes); });
        if (!ms) {
            note += std::string(" ") + row.label + ": " + ms.error();
            continue;
        }
        out[row.data_bytes] = {encoded.size(), *ms};
    }
    return out;
}

std::map<std::size_t, Measured> run_js(std::string& note) {
    std::map<std::size_t, Measured> out;
    // __FILE__ may be relative to the build folder (compiler cache): try it from
    // there, from the working folder and as it stands.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::filesystem::path dir;
    for (const auto& base : {exe.parent_path().parent_path(), std::filesystem::current_path(ec), std::filesystem::path()}) {
        auto candidate = (base / __FILE__).parent_path().parent_path() / "tests/interop/p2p";
        if (std::filesystem::exists(candidate / "shard_rr_peer.mjs", ec)) {
            dir = candidate;
            break;
        }
    }
    if (dir.empty() || !std::filesystem::exists(dir / "node_modules/libp2p", ec)) {
        note += " js-libp2p is not installed (run scripts/install-deps.sh): js half skipped";
        return out;
    }
    zevo::base::ProcessSpec spec;
    spec.argv = {"node", "--import", "./polyfill.mjs", "shard_rr_peer.mjs"};
    for (const auto& row : ROWS)
        spec.argv.push_back(std::to_string(row.data_bytes) + ":" + std::to_string(row.exchanges));
    spec.cwd = dir;
    spec.timeout = std::chrono::minutes(5);
    auto ran = zevo::base::run_process(spec);
    if (!ran) {
        note += " node: " + ran.error();
        return out;
    }
    if (!ran->success()) note += " node ended badly: " + ran->err.substr(0, 400);
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("data")) continue;
        out[j["data"].get<std::size_t>()] = {j["wire"].get<std::size_t>(), j["ms"].get<double>()};
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    const bool zevo_only = argc > 1 && std::string_view(argv[1]) == "--zevo-only";
    std::string ours_note, js_note;
    auto ours = run_ours(ours_note);
    auto js = zevo_only ? std::map<std::size_t, Measured>{} : run_js(js_note);

    std::printf("shard request-response, loopback, sequential exchanges on one connection\n");
    std::printf("%-9s %11s %6s | %12s %10s | %12s %10s | %7s\n", "response", "wire bytes", "count", "zevo exch/s",
                "zevo MB/s", "js exch/s", "js MB/s", "ratio");
    for (const auto& row : ROWS) {
        auto o = ours.count(row.data_bytes) ? ours[row.data_bytes] : Measured{};
        auto j = js.count(row.data_bytes) ? js[row.data_bytes] : Measured{};
        std::size_t wire = o.wire ? o.wire : j.wire;
        auto per_s = [&](const Measured& m) { return m.ms > 0 ? row.exchanges * 1000.0 / m.ms : 0.0; };
        auto mb_s = [&](const Measured& m) { return m.ms > 0 ? row.exchanges * double(m.wire) / 1e6 / (m.ms / 1000.0) : 0.0; };
        double ratio = per_s(j) > 0 ? per_s(o) / per_s(j) : 0.0;
        std::printf("%-9s %11zu %6d | %12.1f %10.1f | %12.1f %10.1f | %7.2f\n", row.label, wire, row.exchanges, per_s(o),
                    mb_s(o), per_s(j), mb_s(j), ratio);
        if (row.data_bytes >= 524'288) goals.goal(std::string("shard answers of ") + row.label + " >= 3x js-libp2p", ratio >= 3);
    }
    std::printf("MB/s counts encoded response bytes (10^6 bytes per MB); ratio is zevo over js exchanges/s\n");
    if (!ours_note.empty()) std::printf("zevo:%s\n", ours_note.c_str());
    if (!js_note.empty()) std::printf("js:%s\n", js_note.c_str());
    if (ours.size() != std::size(ROWS)) return 1;
    return goals.exit_code();
}
