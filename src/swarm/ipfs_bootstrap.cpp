/*
 * Turns a CID into a list of texts fetched through HTTP gateways, and sends the multiaddresses
 * among them to the engine as DialOrBootstrap commands. The CID is parsed first. Each gateway is
 * then asked in order for the raw block, whose SHA-256 must equal the digest in the CID before its
 * content is unwrapped and read as a list of strings. The first gateway that passes every step
 * ends the search. A run blocks on the network, so it has its own detached thread, which reaches
 * the engine and the UI only through the two senders. Runs share one counter, which caps how many
 * go on at once.
 */
#include "swarm/ipfs_bootstrap.hpp"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "p2p/encoding.hpp"
#include "p2p/multiaddr.hpp"

namespace zevo::swarm {

namespace {

// Stays the reported error only when the gateway list is empty, since a gateway that fails puts
// its own text in its place.
constexpr const char* kNoGatewayTried = "Hiçbir IPFS geçidi denenemedi.";
// The CID text is appended directly, so each entry has to end with a slash.
constexpr const char* kDefaultGateways[] = {"https://ipfs.io/ipfs/", "https://dweb.link/ipfs/",
                                            "https://w3s.link/ipfs/", "https://gateway.pinata.cloud/ipfs/"};
constexpr int kMaxGatewayRedirects = 3;

// A peer-supplied text for a log line: at most 64 characters, control characters escaped.
std::string shown(std::string_view text) {
    // The limit counts input bytes. An escaped byte takes four characters, so a newline comes out
    // as \x0a and the result can be longer than the input.
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    if (text.size() > 64) out += "…";
    return out;
}

// The result is a view into the caller's text, so it lives only as long as that text does.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// https, or http to a loopback host.
bool allowed_gateway_url(std::string_view url) {
    if (url.rfind("https://", 0) == 0) return true;
    if (url.rfind("http://", 0) != 0) return false;
    std::string_view rest = url.substr(7);
    // Without a slash, find gives npos and the whole remainder is kept as the host part.
    rest = rest.substr(0, rest.find('/'));
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (rest == host || (rest.rfind(host, 0) == 0 && rest.size() > host.size() && rest[host.size()] == ':'))
            return true;
    }
    return false;
}

// Each character adds 5 bits at the low end of the buffer, and a byte is taken off the top as soon
// as 8 are waiting. For "ae" the values 0 and 4 give ten bits, 0000000100: the first eight become
// 0x01 and the two left over are zero. Upper case and padding are refused.
std::optional<std::vector<std::uint8_t>> base32_lower_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'a' && c <= 'z') v = c - 'a';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else return std::nullopt;
        // At most 12 bits are ever waiting, so older bits shifted out of the 32-bit buffer have
        // already been written out.
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    // Five or more bits left mean a last character that completed no byte, and non-zero left-over
    // bits would let several texts decode to the same bytes. "af" ends with the bits 01 and is
    // refused.
    if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;  // not canonical
    return out;
}

// Lower-case hex only. An odd length is refused up front, which also keeps the read of text[i + 1]
// inside the text.
std::optional<std::vector<std::uint8_t>> base16_lower_decode(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Reads one varint at `pos`, moving past it.
std::optional<std::uint64_t> read_varint(p2p::ByteView bytes, std::size_t& pos) {
    p2p::VarintRead r;
    // The position is compared first because subspan needs an offset within the view. On failure
    // `pos` stays where it was.
    if (pos > bytes.size() || p2p::varint_decode(bytes.subspan(pos), r) != p2p::VarintStatus::Ok) return std::nullopt;
    pos += r.length;
    return r.value;
}

Result<std::vector<std::uint8_t>> sha256_digest(p2p::ByteView multihash) {
    using R = Result<std::vector<std::uint8_t>>;
    auto mh = p2p::multihash_decode(multihash);
    if (!mh) return R::fail("multihash: " + mh.error());
    // Other hash functions are refused because verify_block compares against SHA-256 alone.
    if (mh->code != p2p::MULTIHASH_SHA2_256 || mh->digest.size() != 32) return R::fail("yalnızca sha2-256 desteklenir");
    return std::move(mh->digest);
}

// One protobuf field: its number, wire type and (length-delimited) bytes.
struct PbField {
    std::uint64_t number = 0;
    std::uint64_t wire = 0;
    // Filled for wire type 0 only. Fixed-width fields (types 1 and 5) are stepped over, and their
    // value is not kept.
    std::uint64_t varint = 0;
    // Filled for wire type 2 only. It points into the message being walked, so that buffer must
    // outlive it.
    p2p::ByteView bytes;
};

// Walks the fields of a protobuf message; false when it is malformed.
template <class Visit>
bool for_each_field(p2p::ByteView msg, Visit visit) {
    // A visitor that returns false also ends the walk with false, just as malformed input does. An
    // empty message succeeds without a visit.
    std::size_t pos = 0;
    while (pos < msg.size()) {
        auto key = read_varint(msg, pos);
        if (!key) return false;
        // The low three bits of the key are the wire type and the rest is the field number: key
        // 0x0a (10) is field 1, wire type 2.
        PbField f{*key >> 3, *key & 7, 0, {}};
        switch (f.wire) {
            case 0: {
                auto v = read_varint(msg, pos);
                if (!v) return false;
                f.varint = *v;
                break;
            }
            case 1:
            case 5: {
                const std::size_t n = f.wire == 1 ? 8 : 4;
                if (msg.size() - pos < n) return false;
                pos += n;
                break;
            }
            case 2: {
                auto len = read_varint(msg, pos);
                // The length is compared with what remains while still 64 bits wide, so a huge
                // value can neither be cut by the cast nor push `pos` past the end.
                if (!len || *len > msg.size() - pos) return false;
                f.bytes = msg.subspan(pos, static_cast<std::size_t>(*len));
                pos += static_cast<std::size_t>(*len);
                break;
            }
            // Groups (types 3 and 4) and the undefined types 6 and 7 make the whole message
            // malformed.
            default: return false;
        }
        if (!visit(f)) return false;
    }
    return true;
}

// The file content of a single-block dag-pb UnixFS node.
Result<std::string> unixfs_content(p2p::ByteView block) {
    using R = Result<std::string>;
    // In a dag-pb node, field 2 is a link to another block and field 1 holds the UnixFS message. A
    // single link is enough to refuse the node, as its content would be spread over blocks that
    // the CID's digest does not cover directly.
    bool links = false;
    std::optional<p2p::ByteView> data;
    if (!for_each_field(block, [&](const PbField& f) {
            if (f.number == 2) links = true;
            if (f.number == 1 && f.wire == 2) data = f.bytes;
            return true;
        }))
        return R::fail("dag-pb bloğu okunamadı");
    if (links) return R::fail("birden çok bloklu içerik desteklenmez");
    if (!data) return R::fail("UnixFS verisi yok");
    // The second walk reads the UnixFS message itself: field 1 is its type, field 2 the file
    // bytes, field 4 the sizes of child blocks.
    std::optional<std::uint64_t> type;
    bool blocksizes = false;
    std::string content;
    if (!for_each_field(*data, [&](const PbField& f) {
            if (f.number == 1 && f.wire == 0) type = f.varint;
            if (f.number == 2 && f.wire == 2) content = p2p::to_string(f.bytes);
            if (f.number == 4) blocksizes = true;
            return true;
        }))
        return R::fail("UnixFS verisi okunamadı");
    // Type 0 is Raw and 2 is File. Directories, symlinks and a message without a type are refused.
    if (!type || (*type != 0 && *type != 2)) return R::fail("UnixFS dosyası değil");
    if (blocksizes) return R::fail("birden çok bloklu içerik desteklenmez");
    // Still empty when the message had no data field, so an empty file is not an error here.
    return content;
}

Result<std::vector<std::string>> read_text_list(std::string_view content) {
    using R = Result<std::vector<std::string>>;
    // Built on the first call and then shared. Runs may be concurrent, and initialisation of a
    // local static is thread-safe.
    static const base::json_strict::Type kList = base::json_strict::sequence_of(base::json_strict::Kind::String);
    auto list = base::json_strict::read(content, kList);
    if (!list) return R::fail(list.error());
    // A list that is too long is refused whole, not cut to the limit.
    if (list->size() > kMaxBootstrapTexts)
        return R::fail(fmt::format("liste {} metinden uzun ({})", kMaxBootstrapTexts, list->size()));
    std::vector<std::string> out;
    out.reserve(list->size());
    for (const auto& v : *list) out.push_back(v.get<std::string>());
    return out;
}

// "404 Not Found" for the codes gateways answer with; the bare number otherwise.
std::string status_text(long status) {
    static const std::pair<long, const char*> reasons[] = {
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {406, "Not Acceptable"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    for (const auto& [code, reason] : reasons)
        if (code == status) return fmt::format("{} {}", status, reason);
    return std::to_string(status);
}

// Sends through a copy of the sender, as callers pass it by const reference. The result is
// ignored, so a line that is not accepted is lost and the run goes on.
void offer(const UiLogSender& log_tx, std::string line) {
    UiLogSender tx = log_tx;
    (void)tx.try_send(std::move(line));
}

// Raised by spawn_ipfs_bootstrap before a thread starts and lowered by that thread when its run
// returns.
std::atomic<int>& running_runs() {
    static std::atomic<int> n{0};
    return n;
}

}  // namespace

std::vector<std::string> ipfs_gateways() {
    const auto setting = env::get("ZEVO_IPFS_GATEWAYS");
    std::vector<std::string> out;
    // The defaults apply only when the variable is absent. Once set it replaces them entirely, and
    // a value of just commas and blanks gives an empty list.
    if (!setting) {
        for (const char* g : kDefaultGateways) out.emplace_back(g);
        return out;
    }
    std::string_view rest = *setting;
    while (true) {
        const auto comma = rest.find(',');
        // With no comma left, substr takes the whole remainder, which is the last item. "a, ,b"
        // yields "a" and "b".
        const auto item = trim(rest.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

Result<Cid> parse_bare_cid(std::string_view text) {
    using R = Result<Cid>;
    if (text.empty() || text.size() > kMaxCidTextBytes) return R::fail("CID boş ya da çok uzun");
    // The text is later put into a gateway URL as it stands, so nothing that could add a path, a
    // query or an escape is let through.
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return R::fail("CID yalnızca harf ve rakamlardan oluşur");
    Cid cid;
    // A version 0 CID is a bare base58 multihash with no prefix, version or codec of its own, so
    // dag-pb is implied.
    if (text.size() == 46 && text.substr(0, 2) == "Qm") {
        auto bytes = p2p::base58_decode(text);
        if (!bytes) return R::fail("CID base58 değil");
        auto digest = sha256_digest(*bytes);
        if (!digest) return R::fail(digest.error());
        cid.version = 0;
        cid.codec = kCodecDagPb;
        cid.digest = std::move(*digest);
        return cid;
    }
    std::optional<std::vector<std::uint8_t>> bytes;
    // In later versions the first character names the encoding of the rest: b for lower-case
    // base32, z for base58, f for lower-case hex.
    switch (text.front()) {
        case 'b': bytes = base32_lower_decode(text.substr(1)); break;
        case 'z': bytes = p2p::base58_decode(text.substr(1)); break;
        case 'f': bytes = base16_lower_decode(text.substr(1)); break;
        default: return R::fail("CID tanınmayan biçimde");
    }
    if (!bytes) return R::fail("CID kodlaması bozuk");
    const p2p::ByteView view(*bytes);
    // The decoded bytes are read in order: version, codec, then the multihash in all that remains.
    // Each read_varint call moves `pos` on to the next part.
    std::size_t pos = 0;
    const auto version = read_varint(view, pos);
    if (!version || *version != 1) return R::fail("CID sürümü desteklenmiyor");
    const auto codec = read_varint(view, pos);
    if (!codec || (*codec != kCodecRaw && *codec != kCodecDagPb)) return R::fail("CID kodeği desteklenmiyor");
    auto digest = sha256_digest(view.subspan(pos));
    if (!digest) return R::fail(digest.error());
    cid.version = 1;
    cid.codec = *codec;
    cid.digest = std::move(*digest);
    return cid;
}

Result<std::string> verify_block(const Cid& cid, std::string_view block) {
    using R = Result<std::string>;
    // The digest covers the whole block as sent, so it is checked before the protobuf wrapping is
    // parsed.
    if (p2p::sha256(p2p::as_bytes(block)) != cid.digest) return R::fail("blok CID ile eşleşmiyor");
    // A raw block is the file content itself. The only other codec parse_bare_cid lets through is
    // dag-pb, which needs unwrapping.
    if (cid.codec == kCodecRaw) return std::string(block);
    return unixfs_content(p2p::as_bytes(block));
}

Result<std::vector<std::string>> fetch_bootstrap_peers_from_ipfs(const std::string& cid_text,
                                                                 const std::vector<std::string>& gateways,
                                                                 const IpfsFetchLimits& limits) {
    using R = Result<std::vector<std::string>>;
    // A bad CID fails here, before a request is made.
    auto cid = parse_bare_cid(cid_text);
    if (!cid) return R::fail(fmt::format("Geçersiz CID ({}): {}", cid.error(), shown(cid_text)));
    std::string last_error = kNoGatewayTried;
    for (const auto& gateway : gateways) {
        log::info(fmt::format("[ZEVO Swarm] IPFS gateway üzerinden bootstrap çekiliyor: {}", gateway));
        if (!allowed_gateway_url(gateway)) {
            last_error = fmt::format("Geçit {} bağlantı hatası: yalnızca https geçitleri kullanılır", gateway);
            continue;
        }
        base::HttpRequest req;
        // Both the query and the Accept header ask for the block itself. The plain file bytes of a
        // dag-pb CID would lack the wrapping and not match its digest.
        req.url = gateway + cid_text + "?format=raw";
        req.headers = {{"Accept", "application/vnd.ipld.raw"}};
        req.connect_timeout = limits.connect;
        req.timeout = limits.total;
        req.max_body_bytes = limits.max_body_bytes;
        req.max_redirects = kMaxGatewayRedirects;
        // Redirect targets have to pass the same URL rule as the configured gateway.
        req.redirect_policy = [](const std::string& next, int) { return allowed_gateway_url(next); };
        auto resp = base::http_request(req);
        if (!resp) {
            last_error = fmt::format("Geçit {} bağlantı hatası: {}", gateway, resp.error());
            continue;
        }
        if (resp->status < 200 || resp->status > 299) {
            last_error = "Geçit HTTP hata kodu döndürdü: " + status_text(resp->status);
            continue;
        }
        auto content = verify_block(*cid, resp->body);
        if (!content) {
            last_error = fmt::format("Geçit {} içerik doğrulama hatası: {}", gateway, content.error());
            continue;
        }
        auto list = read_text_list(*content);
        if (!list) {
            last_error = fmt::format("Geçit JSON ayrıştırma hatası: {}", list.error());
            continue;
        }
        log::info(fmt::format("[ZEVO Swarm] IPFS Bootstrap başarıyla tamamlandı. {} düğüm çekildi.", list->size()));
        return std::move(*list);
    }
    return R::fail("Tüm IPFS geçitleri denendi ancak başarısız olundu. Son Hata: " + last_error);
}

void run_ipfs_bootstrap(const std::string& cid, const SwarmSender& command_tx, const UiLogSender& log_tx,
                        const std::vector<std::string>& gateways, const IpfsFetchLimits& limits) {
    auto list = fetch_bootstrap_peers_from_ipfs(cid, gateways, limits);
    if (!list) {
        offer(log_tx, "❌ IPFS Bootstrap Hatası: " + list.error());
        return;
    }
    SwarmSender tx = command_tx;
    for (const auto& text : *list) {
        // A CID inside a fetched list would start another run, and so on
        // without end: only multiaddresses go back to the engine.
        if (!p2p::Multiaddr::parse(text)) {
            log::info("[ZEVO Swarm] IPFS listesindeki multiaddr olmayan metin atlandı: " + shown(text));
            continue;
        }
        (void)tx.send(SwarmCommand{"DialOrBootstrap", {{"address", text}}, nullptr});
    }
    offer(log_tx, fmt::format("🚀 [ZEVO Swarm] {} adet bootstrap düğümü ağa yönlendirildi.", list->size()));
}

bool spawn_ipfs_bootstrap(std::string cid, SwarmSender command_tx, UiLogSender log_tx) {
    // fetch_add returns the count before the addition, so with a limit of 2 the callers that see 0
    // and 1 go on and one that sees 2 is refused. Adding first and checking after keeps two
    // simultaneous callers from both taking the last place; a refused caller takes its addition
    // back.
    if (running_runs().fetch_add(1) >= kMaxIpfsBootstrapRuns) {
        running_runs().fetch_sub(1);
        offer(log_tx, fmt::format("❌ IPFS Bootstrap Hatası: aynı anda en fazla {} IPFS bootstrap çalışır; {} atlandı",
                                  kMaxIpfsBootstrapRuns, shown(cid)));
        return false;
    }
    // The thread is detached, so it owns its CID and both senders and refers to nothing of the
    // caller's.
    std::thread([cid = std::move(cid), command_tx = std::move(command_tx), log_tx = std::move(log_tx)] {
        run_ipfs_bootstrap(cid, command_tx, log_tx, ipfs_gateways());
        running_runs().fetch_sub(1);
    }).detach();
    // True means only that the run was started; its outcome reaches the UI log later.
    return true;
}

}  // namespace zevo::swarm
