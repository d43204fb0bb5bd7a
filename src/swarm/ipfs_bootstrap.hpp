#pragma once
// Bootstrap addresses published on IPFS: a content identifier (CID) names a
// JSON list of multiaddress texts, fetched through HTTP gateways one after
// the other and handed back to the engine as dial requests.
//
// Nothing a gateway says is trusted: the CID must be a bare v0 or v1 text;
// the block is asked for raw and checked against the CID's digest (a raw
// block, or a single-block dag-pb UnixFS file); each gateway has a connect
// and a total time limit and a body cap; the list holds at most
// kMaxBootstrapTexts texts; gateways are https (plain http only on
// loopback); texts of the list that are not multiaddresses (further CIDs)
// are not followed; at most kMaxIpfsBootstrapRuns runs at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "swarm/commands.hpp"

namespace zevo::swarm {

inline constexpr std::size_t kMaxCidTextBytes = 256;
inline constexpr std::size_t kMaxBootstrapTexts = 1000;
inline constexpr int kMaxIpfsBootstrapRuns = 4;

struct IpfsFetchLimits {
    std::chrono::milliseconds connect{10'000};  // per gateway
    std::chrono::milliseconds total{30'000};    // per gateway, the whole transfer
    std::size_t max_body_bytes = 1u << 20;
};

// The gateway base URLs: setting ZEVO_IPFS_GATEWAYS (comma-separated, blanks
// trimmed, empty entries left out), else the four public defaults.
std::vector<std::string> ipfs_gateways();

// A content identifier read from its text form.
struct Cid {
    int version = 0;               // 0 or 1
    std::uint64_t codec = 0;       // 0x55 raw or 0x70 dag-pb
    std::vector<std::uint8_t> digest;  // SHA-256 of the block
};
inline constexpr std::uint64_t kCodecRaw = 0x55;
inline constexpr std::uint64_t kCodecDagPb = 0x70;

// A bare CID: v0 ("Qm…", base58btc) or v1 (multibase 'b' base32, 'z'
// base58btc or 'f' base16) with a raw or dag-pb codec and a SHA-256
// multihash, at most kMaxCidTextBytes, nothing around it.
Result<Cid> parse_bare_cid(std::string_view text);
// The content of a block if it is the one the CID names.
Result<std::string> verify_block(const Cid& cid, std::string_view block);

// Tries the gateways in order; the first that answers with the CID's block
// holding a JSON list of texts gives the result.
Result<std::vector<std::string>> fetch_bootstrap_peers_from_ipfs(const std::string& cid,
                                                                 const std::vector<std::string>& gateways,
                                                                 const IpfsFetchLimits& limits = {});

// One whole run on the calling thread: the fetch, one DialOrBootstrap per
// multiaddress of the list (in order; a failed send is skipped), and the
// outcome line offered to `log_tx` (never waited on).
void run_ipfs_bootstrap(const std::string& cid, const SwarmSender& command_tx, const UiLogSender& log_tx,
                        const std::vector<std::string>& gateways, const IpfsFetchLimits& limits = {});

// The engine's hook for a dial text that is no multiaddress: the run on its
// own detached thread with the configured gateways. When kMaxIpfsBootstrapRuns
// runs are going, refuses with a line on `log_tx` and returns false.
bool spawn_ipfs_bootstrap(std::string cid, SwarmSender command_tx, UiLogSender log_tx);

}  // namespace zevo::swarm
