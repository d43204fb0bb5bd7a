/*
 * Converts multiaddresses between text, binary and a list of (code, binary value) components,
 * using one protocol table for every direction. Text and wire input are both reduced to the same
 * component list, so the queries and edits at the end work on components and not on strings. The
 * two input paths report bad data through Result and stop at the first bad component. Validation
 * happens on the way in, and the code that later reads the values relies on their sizes.
 */
#include "p2p/multiaddr.hpp"

#include <asio/ip/address.hpp>

#include <algorithm>

#include <charconv>

namespace zevo::p2p {

namespace {

// Decides the framing of a value. Zero has no value at all, Fixed is written bare because the
// table gives its length, and Var is preceded by a varint length in binary form.
enum class Size { Zero, Fixed, Var };

struct ProtoInfo {
    std::uint64_t code;
    const char* name;
    Size size;
    // Read only for Size::Fixed. It must equal the number of bytes value_from_text produces for
    // that protocol, or from_bytes would split its input in the wrong place.
    std::size_t fixed_bytes;
};

// A new protocol needs a row here. If it carries a value that is not a DNS-like name, it also
// needs its own case in both value_from_text and value_to_text, since their default branches treat
// the value as a name.
constexpr ProtoInfo PROTOS[] = {
    {proto_code::IP4, "ip4", Size::Fixed, 4},       {proto_code::TCP, "tcp", Size::Fixed, 2},
    {proto_code::IP6, "ip6", Size::Fixed, 16},      {proto_code::DNS, "dns", Size::Var, 0},
    {proto_code::DNS4, "dns4", Size::Var, 0},       {proto_code::DNS6, "dns6", Size::Var, 0},
    {proto_code::DNSADDR, "dnsaddr", Size::Var, 0}, {proto_code::UDP, "udp", Size::Fixed, 2},
    {proto_code::P2P_CIRCUIT, "p2p-circuit", Size::Zero, 0},
    {proto_code::P2P, "p2p", Size::Var, 0},         {proto_code::QUIC_V1, "quic-v1", Size::Zero, 0},
    {proto_code::WS, "ws", Size::Zero, 0},          {proto_code::WSS, "wss", Size::Zero, 0},
};

const ProtoInfo* by_name(std::string_view name) {
    // The alias is accepted on input only: /ipfs/<id> gets the P2P code, so it compares equal to
    // /p2p/<id> and is printed as the latter.
    if (name == "ipfs") name = "p2p";
    for (const auto& p : PROTOS)
        if (name == p.name) return &p;
    return nullptr;
}
const ProtoInfo* by_code(std::uint64_t code) {
    for (const auto& p : PROTOS)
        if (code == p.code) return &p;
    return nullptr;
}

constexpr std::size_t MAX_NAME = 255;

// Turns one text value into the bytes kept in a component. parse calls it only for protocols that
// take a value, so the Zero ones never reach the default branch.
Result<Bytes> value_from_text(const ProtoInfo& p, std::string_view text) {
    using R = Result<Bytes>;
    const std::string where = std::string("multiaddr: invalid ") + p.name + " value '" + std::string(text) + "'";
    switch (p.code) {
        case proto_code::IP4: {
            std::error_code ec;
            auto a = asio::ip::make_address_v4(std::string(text), ec);
            if (ec) return R::fail(where);
            auto b = a.to_bytes();
            return Bytes(b.begin(), b.end());
        }
        case proto_code::IP6: {
            // A zone suffix such as fe80::1%eth0 has no place in the 16 stored bytes, so it is
            // refused instead of being silently dropped.
            if (text.find('%') != std::string_view::npos) return R::fail(where);
            std::error_code ec;
            auto a = asio::ip::make_address_v6(std::string(text), ec);
            if (ec) return R::fail(where);
            auto b = a.to_bytes();
            return Bytes(b.begin(), b.end());
        }
        case proto_code::TCP:
        case proto_code::UDP: {
            unsigned port = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            // from_chars stops at the first non-digit without an error, so the end pointer must be
            // compared too: "80x" parses as 80 but leaves the x. Parsing into unsigned lets 70000
            // be read and then refused by the range check.
            if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port > 65535)
                return R::fail(where);
            // Ports are kept in network byte order: 4001 is 0x0FA1 and becomes 0x0F, 0xA1.
            return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
        }
        case proto_code::P2P: {
            auto id = PeerId::parse(text);
            if (!id) return R::fail(where + ": " + id.error());
            return id->bytes();
        }
        default:  // dns names
            if (text.empty() || text.size() > MAX_NAME) return R::fail(where);
            return Bytes(text.begin(), text.end());
    }
}

// Inverse of value_from_text, also used by from_bytes as the validator for variable-length values.
// For fixed-size protocols the caller must pass exactly fixed_bytes bytes, because those cases
// copy or index without checking.
Result<std::string> value_to_text(const ProtoInfo& p, ByteView v) {
    using R = Result<std::string>;
    switch (p.code) {
        case proto_code::IP4: {
            asio::ip::address_v4::bytes_type b;
            std::copy(v.begin(), v.end(), b.begin());
            return asio::ip::address_v4(b).to_string();
        }
        case proto_code::IP6: {
            asio::ip::address_v6::bytes_type b;
            std::copy(v.begin(), v.end(), b.begin());
            return asio::ip::address_v6(b).to_string();
        }
        case proto_code::TCP:
        case proto_code::UDP:
            return std::to_string((v[0] << 8) | v[1]);
        case proto_code::P2P: {
            auto id = PeerId::from_bytes(v);
            if (!id) return R::fail("multiaddr: " + id.error());
            return id->to_string();
        }
        default: {
            if (v.empty() || v.size() > MAX_NAME) return R::fail("multiaddr: bad name length");
            // A '/' inside a name would be read as a separator when the printed address is parsed
            // again. The lower bound 0x21 excludes spaces as well as control characters.
            for (auto c : v)
                if (c == '/' || c < 0x21 || c == 0x7f) return R::fail("multiaddr: bad character in name");
            return to_string(v);
        }
    }
}

}  // namespace

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
    using R = Result<Multiaddr>;
    if (text.empty() || text.front() != '/') return R::fail("multiaddr: must start with '/': '" + std::string(text) + "'");
    std::vector<std::string_view> pieces;
    std::size_t pos = 1;
    // The bound is inclusive so that a trailing slash yields one last empty piece, which is
    // removed below. "/" alone therefore ends up with no pieces, while "/tcp/" leaves only "tcp"
    // and fails for lack of a value.
    while (pos <= text.size()) {
        auto next = text.find('/', pos);
        if (next == std::string_view::npos) next = text.size();
        pieces.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();  // trailing slash
    if (pieces.empty()) return R::fail("multiaddr: empty address");
    Multiaddr out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const ProtoInfo* p = by_name(pieces[i]);
        if (!p) return R::fail("multiaddr: unknown protocol '" + std::string(pieces[i]) + "'");
        MultiaddrComponent c{p->code, {}};
        if (p->size != Size::Zero) {
            if (i + 1 >= pieces.size()) return R::fail(std::string("multiaddr: missing value for ") + p->name);
            // Advances i past the value, so the next round starts at a protocol name again.
            auto v = value_from_text(*p, pieces[++i]);
            if (!v) return R::fail(v.error());
            c.value = std::move(v.value());
        }
        out.parts_.push_back(std::move(c));
    }
    return out;
}

Result<Multiaddr> Multiaddr::from_bytes(ByteView bytes) {
    using R = Result<Multiaddr>;
    Multiaddr out;
    if (bytes.empty()) return R::fail("multiaddr: empty address");
    while (!bytes.empty()) {
        VarintRead code;
        if (varint_decode(bytes, code) != VarintStatus::Ok) return R::fail("multiaddr: bad protocol code");
        bytes = bytes.subspan(code.length);
        const ProtoInfo* p = by_code(code.value);
        if (!p) return R::fail("multiaddr: unknown protocol code " + std::to_string(code.value));
        std::size_t n = 0;
        if (p->size == Size::Fixed) {
            n = p->fixed_bytes;
        } else if (p->size == Size::Var) {
            VarintRead len;
            if (varint_decode(bytes, len) != VarintStatus::Ok) return R::fail("multiaddr: bad value length");
            bytes = bytes.subspan(len.length);
            // Compared at full 64-bit width before the cast, so a huge length cannot be narrowed
            // into one that seems to fit.
            if (len.value > bytes.size()) return R::fail("multiaddr: truncated value");
            n = static_cast<std::size_t>(len.value);
        }
        if (n > bytes.size()) return R::fail("multiaddr: truncated value");
        MultiaddrComponent c{p->code, Bytes(bytes.begin(), bytes.begin() + n)};
        // Any byte pattern of the right length is a valid IP or port, so only variable-length
        // values need a content check. The resulting text is discarded.
        if (p->size == Size::Var) {
            auto check = value_to_text(*p, c.value);  // validates names and peer ids
            if (!check) return R::fail(check.error());
        }
        out.parts_.push_back(std::move(c));
        bytes = bytes.subspan(n);
    }
    return out;
}

// Takes a literal IPv4 or IPv6 address, not a host name. There is no Result here: make_address
// throws when the text is not an address.
Multiaddr Multiaddr::tcp(const std::string& ip, std::uint16_t port) {
    auto addr = asio::ip::make_address(ip);
    Multiaddr m;
    if (addr.is_v4()) {
        auto b = addr.to_v4().to_bytes();
        m.parts_.push_back({proto_code::IP4, Bytes(b.begin(), b.end())});
    } else {
        auto b = addr.to_v6().to_bytes();
        m.parts_.push_back({proto_code::IP6, Bytes(b.begin(), b.end())});
    }
    m.parts_.push_back({proto_code::TCP, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
    return m;
}

std::string Multiaddr::to_string() const {
    std::string out;
    for (const auto& c : parts_) {
        const ProtoInfo* p = by_code(c.code);
        if (!p) continue;
        out += '/';
        out += p->name;
        if (p->size != Size::Zero) {
            auto v = value_to_text(*p, c.value);
            out += '/';
            // Printing has no way to report failure, so a value that cannot be rendered shows up
            // as "?".
            out += v ? v.value() : std::string("?");
        }
    }
    return out;
}

Bytes Multiaddr::to_bytes() const {
    Bytes out;
    for (const auto& c : parts_) {
        const ProtoInfo* p = by_code(c.code);
        varint_append(out, c.code);
        // Only variable-length values get a prefix, mirroring what from_bytes expects.
        if (p && p->size == Size::Var) varint_append(out, c.value.size());
        append(out, c.value);
    }
    return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
    // Searches from the back because a relayed address can name the relay first and the
    // destination last. If the last id does not decode, the result is empty and earlier ones are
    // not tried.
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
        if (it->code == proto_code::P2P) {
            auto id = PeerId::from_bytes(it->value);
            if (id) return id.value();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Multiaddr Multiaddr::without_peer_id() const {
    Multiaddr m = *this;
    // Only a final component is dropped. In /p2p/<id>/p2p-circuit the id belongs to the part
    // before the circuit and stays.
    if (!m.parts_.empty() && m.parts_.back().code == proto_code::P2P) m.parts_.pop_back();
    return m;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
    Multiaddr m = without_peer_id();
    m.parts_.push_back({proto_code::P2P, id.bytes()});
    return m;
}

std::optional<Multiaddr::TcpTarget> Multiaddr::tcp_target() const {
    if (parts_.size() < 2 || parts_[1].code != proto_code::TCP) return std::nullopt;
    // Anything after the port other than a single peer id is refused, so /tcp/443/wss and relayed
    // addresses do not pass as plain TCP targets.
    if (parts_.size() > 3 || (parts_.size() == 3 && parts_[2].code != proto_code::P2P)) return std::nullopt;
    const auto& h = parts_[0];
    const ProtoInfo* p = by_code(h.code);
    if (!p) return std::nullopt;
    TcpTarget t;
    switch (h.code) {
        case proto_code::IP4:
        case proto_code::IP6:
        case proto_code::DNS:
        case proto_code::DNS4:
        case proto_code::DNS6: {
            auto text = value_to_text(*p, h.value);
            if (!text) return std::nullopt;
            t.host = text.value();
            t.is_dns = h.code != proto_code::IP4 && h.code != proto_code::IP6;
            break;
        }
        // dnsaddr ends up here as well, so it gives no target even when followed by a TCP port.
        default:
            return std::nullopt;
    }
    t.port = static_cast<std::uint16_t>((parts_[1].value[0] << 8) | parts_[1].value[1]);
    return t;
}

bool Multiaddr::is_circuit() const {
    return std::any_of(parts_.begin(), parts_.end(),
                       [](const MultiaddrComponent& c) { return c.code == proto_code::P2P_CIRCUIT; });
}

}  // namespace zevo::p2p
