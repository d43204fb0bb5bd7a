/*
 * Finds peers on the local IPv4 network by multicast DNS and keeps a table of the addresses they
 * announce, with an expiry for each. The dns half turns messages into packets and back with bounds
 * checks; the Mdns half builds queries and announcements from it and reads incoming ones. After
 * create has opened the socket on the host thread, three coroutines run there: one receives
 * packets, one sends a query and an announcement at every interval, one removes entries whose
 * lifetime is over. Received responses fill the table and raise events. The table has a mutex
 * because discovered() reads it from the caller's thread; the sockets, timers and closed flag are
 * used on the host thread.
 */
#include "p2p/mdns.hpp"

#include "base/log.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>

namespace zevo::p2p {

namespace dns {

namespace {

// Six 16-bit fields: id, flags and the four entry counts, which decode reads at offsets 0, 2, 4,
// 6, 8 and 10.
constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t MIN_QUESTION_SIZE = 5;  // root name + type + class
constexpr std::size_t MIN_RECORD_SIZE = 11;   // root name + type + class + ttl + rdlength
// Pointers that go strictly backwards already end the walk; this limit bounds how much work one
// name can cause, since a packet can hold a long chain of two-byte pointers.
constexpr int MAX_POINTER_JUMPS = 32;

// Network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
    // The shift runs 24, 16, 8, 0 and must stay signed, because the loop ends when it reaches -8.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Writes each label as a length byte and its bytes, then a zero byte: "a.bc" becomes 1 'a' 2 'b'
// 'c' 0. Names are never compressed, which makes the size arithmetic in mdns_response_packets
// possible. An empty name gives the root (one zero byte), one trailing dot is accepted, and an
// empty label such as in "a..b" fails. A failure can leave part of the name in out, so callers
// have to discard the buffer.
Status put_name(Bytes& out, const std::string& name) {
    // Starts at 1 for the closing zero byte, so the limit applies to the encoded size: "a.bc"
    // counts 1 + 2 + 3 = 6.
    std::size_t total = 1;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        std::size_t len = dot - start;
        // 63 is the largest length that leaves the two top bits clear; a reader takes a byte with
        // both of them set as a compression pointer.
        if (len == 0 || len > 63) return Status::fail("dns: bad label in name '" + name + "'");
        total += len + 1;
        if (total > MAX_NAME_LENGTH) return Status::fail("dns: name too long");
        out.push_back(static_cast<std::uint8_t>(len));
        append(out, as_bytes(std::string_view(name).substr(start, len)));
        start = dot + 1;
    }
    out.push_back(0);
    return {};
}

// Appends one resource record. Raw rdata wins when it is set; ptr and txt are encoded only while
// rdata is empty.
Status put_record(Bytes& out, const Record& r) {
    if (auto s = put_name(out, r.name); !s) return s;
    put16(out, r.type);
    put16(out, r.klass);
    put32(out, r.ttl);
    // The data is built in a separate buffer because its length has to be written before it.
    Bytes rdata = r.rdata;
    if (r.type == TYPE_PTR && rdata.empty() && !r.ptr.empty()) {
        if (auto s = put_name(rdata, r.ptr); !s) return s;
    } else if (r.type == TYPE_TXT && rdata.empty()) {
        for (const auto& t : r.txt) {
            if (t.size() > 255) return Status::fail("dns: TXT string longer than 255 bytes");
            rdata.push_back(static_cast<std::uint8_t>(t.size()));
            append(rdata, as_bytes(t));
        }
        if (r.txt.empty()) rdata.push_back(0);  // a TXT record holds at least one string
    }
    if (rdata.size() > 0xffff) return Status::fail("dns: record data too long");
    put16(out, static_cast<std::uint16_t>(rdata.size()));
    append(out, rdata);
    return {};
}

// Cursor over a whole packet. pos never exceeds p.size(): decode checks the header first and each
// read checks its bounds before moving on. The unsigned subtractions p.size() - pos depend on this
// and would wrap to a huge value otherwise.
struct Reader {
    ByteView p;
    std::size_t pos = HEADER_SIZE;
    std::string error;

    // Keeps the first error and returns false, so reads can be chained with && and still report
    // where parsing first went wrong.
    bool fail(std::string e) {
        if (error.empty()) error = std::move(e);
        return false;
    }
    bool u16(std::uint16_t& v) {
        if (p.size() - pos < 2) return fail("dns: truncated");
        v = static_cast<std::uint16_t>((p[pos] << 8) | p[pos + 1]);
        pos += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (p.size() - pos < 4) return fail("dns: truncated");
        v = (std::uint32_t(p[pos]) << 24) | (std::uint32_t(p[pos + 1]) << 16) | (std::uint32_t(p[pos + 2]) << 8) |
            std::uint32_t(p[pos + 3]);
        pos += 4;
        return true;
    }
    // Reads a possibly compressed name starting at `at`; `next` is where the
    // bytes after the name begin. Every pointer must go below the start of the
    // run of labels it ends, so the walk always terminates.
    bool name_at(std::size_t at, std::string& out, std::size_t& next) {
        out.clear();
        std::size_t cur = at;
        // Start of the current run of labels, not the current position. Comparing a pointer with
        // cur instead would let it jump back to the beginning of its own run and loop.
        std::size_t segment_start = at;
        std::size_t length = 1;
        bool jumped = false;
        int jumps = 0;
        for (;;) {
            if (cur >= p.size()) return fail("dns: truncated name");
            std::uint8_t len = p[cur];
            if ((len & 0xC0) == 0xC0) {
                if (cur + 1 >= p.size()) return fail("dns: truncated name");
                // The low 6 bits and the next byte form a 14-bit offset from the start of the
                // packet: 0xC0 0x0C gives 12, the first byte after the header.
                std::size_t target = (std::size_t(len & 0x3F) << 8) | p[cur + 1];
                if (target >= segment_start) return fail("dns: name pointer does not point backwards");
                if (++jumps > MAX_POINTER_JUMPS) return fail("dns: too many name pointers");
                // Only the first pointer fixes where the caller resumes, two bytes after it;
                // whatever is read after a jump lies elsewhere in the packet.
                if (!jumped) next = cur + 2;
                jumped = true;
                cur = segment_start = target;
                continue;
            }
            if ((len & 0xC0) != 0) return fail("dns: unsupported label type");
            if (len == 0) {
                if (!jumped) next = cur + 1;
                return true;
            }
            if (p.size() - cur - 1 < len) return fail("dns: truncated label");
            // Counted over the expanded name, so a small packet cannot use pointers to build a
            // name above the limit.
            length += std::size_t(len) + 1;
            if (length > MAX_NAME_LENGTH) return fail("dns: name too long");
            if (!out.empty()) out.push_back('.');
            out.append(reinterpret_cast<const char*>(p.data() + cur + 1), len);
            cur += std::size_t(len) + 1;
        }
    }
    // Passing pos twice works because the start is taken by value and only next refers to pos. On
    // failure pos stays where it was.
    bool name(std::string& out) { return name_at(pos, out, pos); }

    bool question(Question& q) { return name(q.name) && u16(q.type) && u16(q.klass); }

    // Reads one record and leaves pos just past its data. Both the raw bytes and the decoded ptr
    // or txt are kept; other types have only rdata.
    bool record(Record& r) {
        std::uint16_t rdlen = 0;
        if (!name(r.name) || !u16(r.type) || !u16(r.klass) || !u32(r.ttl) || !u16(rdlen)) return false;
        if (p.size() - pos < rdlen) return fail("dns: record data runs past the packet");
        std::size_t start = pos, end = pos + rdlen;
        r.rdata.assign(p.begin() + static_cast<std::ptrdiff_t>(start), p.begin() + static_cast<std::ptrdiff_t>(end));
        if (r.type == TYPE_PTR) {
            std::size_t after = 0;
            // The name is read against the whole packet, not just the record's data, because a
            // compression pointer may lead to an earlier name. The check of after then confines
            // the part stored in place; a PTR with no data fails, as a name takes at least one
            // byte.
            if (!name_at(start, r.ptr, after)) return false;
            if (after > end) return fail("dns: PTR name runs past its record");
        } else if (r.type == TYPE_TXT) {
            std::size_t at = start;
            while (at < end) {
                std::size_t len = p[at];
                // at is below end here, so end - at - 1 cannot wrap; a zero-length string is
                // accepted and stored as an empty one.
                if (end - at - 1 < len) return fail("dns: TXT string runs past its record");
                r.txt.emplace_back(reinterpret_cast<const char*>(p.data() + at + 1), len);
                at += len + 1;
            }
        }
        // Continues from the declared length, whatever the parsing above consumed, so unknown
        // types and bytes left over after a PTR name are skipped.
        pos = end;
        return true;
    }
};

}  // namespace

// Serialises header, questions and the three record sections in wire order. The first name or
// record that cannot be encoded fails the whole message, so no partial packet gets out.
Result<Bytes> encode(const Message& m) {
    Bytes out;
    put16(out, m.id);
    put16(out, m.flags);
    for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
        if (n > 0xffff) return Result<Bytes>::fail("dns: too many entries");
        put16(out, static_cast<std::uint16_t>(n));
    }
    for (const auto& q : m.questions) {
        if (auto s = put_name(out, q.name); !s) return std::move(s).take_error();
        put16(out, q.type);
        put16(out, q.klass);
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& r : *section)
            if (auto s = put_record(out, r); !s) return std::move(s).take_error();
    return out;
}

// Parses a whole packet or fails; a message is never returned with only some of its entries.
Result<Message> decode(ByteView packet) {
    using R = Result<Message>;
    if (packet.size() < HEADER_SIZE) return R::fail("dns: shorter than a header");
    Reader rd{packet, HEADER_SIZE, {}};
    auto u16_at = [&](std::size_t i) { return static_cast<std::uint16_t>((packet[i] << 8) | packet[i + 1]); };
    Message m;
    m.id = u16_at(0);
    m.flags = u16_at(2);
    // As size_t the sum tested below peaks at 65535 * 5 + 3 * 65535 * 11 = 2490330 and cannot
    // wrap. A bare 12-byte header that claims one question needs 5 bytes, has 0 and is refused.
    std::size_t qd = u16_at(4), an = u16_at(6), ns = u16_at(8), ar = u16_at(10);
    // Refuse counts that could not fit before allocating anything for them.
    if (qd * MIN_QUESTION_SIZE + (an + ns + ar) * MIN_RECORD_SIZE > packet.size() - HEADER_SIZE)
        return R::fail("dns: entry counts exceed the packet size");
    m.questions.resize(qd);
    for (auto& q : m.questions)
        if (!rd.question(q)) return R::fail(rd.error);
    // The sections follow each other without markers, so they must be read in this order and with
    // exactly these counts.
    for (auto [section, n] : {std::pair{&m.answers, an}, std::pair{&m.authorities, ns}, std::pair{&m.additionals, ar}}) {
        section->resize(n);
        for (auto& r : *section)
            if (!rd.record(r)) return R::fail(rd.error);
    }
    // Bytes after the last counted record are ignored.
    return m;
}

Record ptr_record(const std::string& name, const std::string& target, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = TYPE_PTR;
    r.ttl = ttl;
    r.ptr = target;
    return r;
}

Record txt_record(const std::string& name, const std::vector<std::string>& strings, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = TYPE_TXT;
    r.ttl = ttl;
    r.txt = strings;
    return r;
}

}  // namespace dns

namespace {

constexpr std::size_t PACKET_BUDGET = 1400;  // keep answers within one Ethernet frame
constexpr std::string_view DNSADDR_PREFIX = "dnsaddr=";

// DNS names compare without regard to ASCII case. The casts matter because tolower is undefined
// for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Picks the label this node announces itself under, new for each Impl. Receivers here identify a
// peer by the id inside the address, so the label only has to link the PTR to its TXT records.
std::string random_peer_name() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::mt19937_64 gen(((std::uint64_t)rd() << 32) ^ rd());
    std::size_t len = 32 + gen() % 32;  // 32..63: one DNS label
    std::string out;
    // sizeof counts the terminating NUL, hence the - 1: 62 characters to choose from.
    for (std::size_t i = 0; i < len; ++i) out.push_back(ALPHABET[gen() % (sizeof(ALPHABET) - 1)]);
    return out;
}

bool is_ip4(const Multiaddr& a) { return !a.components().empty() && a.components().front().code == proto_code::IP4; }

// Lists each IPv4 address of the interfaces that are up once. An error gives an empty list, which
// open() treats as no interface to join.
std::vector<asio::ip::address_v4> up_ipv4_interfaces() {
    std::vector<asio::ip::address_v4> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

using Clock = std::chrono::steady_clock;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

Bytes mdns_query_packet() {
    dns::Message m;
    m.questions.push_back({std::string(MDNS_SERVICE_NAME), dns::TYPE_PTR, dns::CLASS_IN});
    return dns::encode(m).value();
}

// Builds as many announcements as the addresses need, each with the PTR to our name and one TXT
// record per address. Every packet repeats the PTR, because on_response only matches TXT records
// with a PTR from the same packet. Addresses that do not start with IPv4 are left out, and with
// none left the result is empty.
std::vector<Bytes> mdns_response_packets(const std::string& peer_name, const PeerId& peer,
                                         const std::vector<Multiaddr>& addresses, std::uint32_t ttl) {
    std::string full = peer_name + "." + std::string(MDNS_SERVICE_NAME);
    auto fresh = [&] {
        dns::Message m;
        m.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
        m.answers.push_back(dns::ptr_record(std::string(MDNS_SERVICE_NAME), full, ttl));
        return m;
    };
    std::vector<Bytes> out;
    dns::Message m = fresh();
    // Starts from the real size of the header and PTR; each TXT record then adds its computed
    // size.
    std::size_t size = dns::encode(m).value().size();
    for (const auto& a : addresses) {
        if (!is_ip4(a)) continue;
        std::string text = std::string(DNSADDR_PREFIX) + a.with_peer_id(peer).to_string();
        if (text.size() > 255) continue;  // cannot be one TXT string
        auto rec = dns::txt_record(full, {text}, ttl);
        // Name: full.size() + 2, as dots turn into length bytes and one leading length and the
        // final zero are added. Then 10 bytes of type, class, ttl and data length, and 1 for the
        // string length. A 50-byte name with 100 bytes of text takes 52 + 10 + 1 + 100 = 163.
        std::size_t rec_size = full.size() + 2 + 10 + 1 + text.size();
        // The test for additionals makes sure that a packet is never sent with a PTR alone; its
        // first record goes in whatever its size.
        if (size + rec_size > PACKET_BUDGET && !m.additionals.empty()) {
            out.push_back(dns::encode(m).value());
            m = fresh();
            size = dns::encode(m).value().size();
        }
        m.additionals.push_back(std::move(rec));
        size += rec_size;
    }
    if (!m.additionals.empty()) out.push_back(dns::encode(m).value());
    return out;
}

struct Mdns::Impl : std::enable_shared_from_this<Mdns::Impl> {
    Impl(Host& h, MdnsConfig c, Listener l)
        : host(h),
          config(std::move(c)),
          listener(std::move(l)),
          socket(h.executor()),
          query_timer(h.executor()),
          expiry_timer(h.executor()),
          peer_name(random_peer_name()) {}

    struct Entry {
        PeerId peer;
        Multiaddr addr;
        Clock::time_point expires;
    };

    // Held by reference, so the host has to outlive this object, including its loops.
    Host& host;
    MdnsConfig config;
    Listener listener;
    asio::ip::udp::socket socket;
    asio::steady_timer query_timer;
    asio::steady_timer expiry_timer;
    asio::ip::udp::endpoint group_endpoint;
    std::vector<asio::ip::address_v4> interfaces;  // where we joined and send
    std::string peer_name;
    // Set once by close() and never cleared. The loops test it after each wait, and sends and
    // events test it before acting.
    bool closed = false;

    mutable std::mutex table_mutex;
    // Keyed by peer and address text without the peer id, so a peer with two addresses has two
    // entries that expire separately.
    std::map<std::pair<PeerId, std::string>, Entry> table;

    // Runs once on the host thread before the loops start. A failure may leave the socket open;
    // create then calls close().
    Status open() {
        std::error_code ec;
        auto group = asio::ip::make_address_v4(config.group, ec);
        if (ec || !group.is_multicast()) return Status::fail("mdns: '" + config.group + "' is not an IPv4 multicast group");
        auto iface = asio::ip::make_address_v4(config.interface, ec);
        if (ec) return Status::fail("mdns: bad interface address '" + config.interface + "'");
        group_endpoint = {group, config.port};
        auto failed = [&](const char* what) {
            return Status::fail(std::string("mdns: cannot create the multicast socket (") + what + "): " + ec.message());
        };
        socket.open(asio::ip::udp::v4(), ec);
        if (ec) return failed("open");
        // Both reuse options must be set before bind, since they decide whether the port can be
        // shared with other mDNS programs on this machine.
        socket.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return failed("SO_REUSEADDR");
        socket.set_option(ReusePort(true), ec);
        if (ec) return failed("SO_REUSEPORT");
        socket.bind({asio::ip::address_v4::any(), config.port}, ec);
        if (ec) return failed("bind");
#ifdef IP_MULTICAST_ALL
        // Linux otherwise hands this socket the datagrams of every group any
        // socket of the machine joined on the port: nodes on another group
        // would be discovered.
        const int only_joined = 0;
        if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &only_joined, sizeof only_joined) != 0)
            return failed("IP_MULTICAST_ALL");
#endif
        // Lets nodes on the same machine hear each other. Our own announcements come back too and
        // are dropped in on_response by their peer id.
        socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
        if (ec) return failed("multicast loopback");
        socket.set_option(asio::ip::multicast::hops(255), ec);
        if (ec) return failed("multicast TTL");
        // With a configured interface a failed join is an error. Without one, every address is
        // tried and those that refuse are skipped, so open() succeeds even if none joins.
        if (!iface.is_unspecified()) {
            socket.set_option(asio::ip::multicast::outbound_interface(iface), ec);
            if (ec) return failed("outbound interface");
            socket.set_option(asio::ip::multicast::join_group(group, iface), ec);
            if (ec) return failed("join group");
            interfaces.push_back(iface);
        } else {
            for (const auto& a : up_ipv4_interfaces()) {
                std::error_code jec;
                socket.set_option(asio::ip::multicast::join_group(group, a), jec);
                if (jec) {
                    log::debug("[MDNS] cannot join " + config.group + " on " + a.to_string() + ": " + jec.message());
                    continue;
                }
                interfaces.push_back(a);
            }
            if (interfaces.empty()) log::warn("[MDNS] no interface joined the multicast group; discovery is idle");
        }
        return {};
    }

    void send(ByteView packet) {
        for (const auto& a : interfaces) {
            std::error_code ec;
            // The outbound interface is a setting of the one shared socket, so with several
            // interfaces it has to be switched before each send. A failed send is logged and the
            // remaining interfaces still get the packet.
            if (interfaces.size() > 1) socket.set_option(asio::ip::multicast::outbound_interface(a), ec);
            socket.send_to(asio::buffer(packet.data(), packet.size()), group_endpoint, 0, ec);
            if (ec) log::debug("[MDNS] send on " + a.to_string() + ": " + ec.message());
        }
    }

    void send_query() {
        if (closed) return;
        send(mdns_query_packet());
    }

    void send_announcement() {
        if (closed) return;
        auto ttl = static_cast<std::uint32_t>(config.ttl.count());
        for (const auto& p : mdns_response_packets(peer_name, host.peer_id(), host.listen_addresses(), ttl)) send(p);
    }

    // Sets closed first, then ends the pending receive and both waits, so each loop wakes up, sees
    // the flag and returns. A second call does nothing.
    void close() {
        if (closed) return;
        closed = true;
        std::error_code ec;
        socket.close(ec);
        query_timer.cancel();
        expiry_timer.cancel();
    }

    // Called without table_mutex held, so a listener may call discovered() without a deadlock.
    void emit(const MdnsEvent& e) {
        if (listener && !closed) listener(e);
    }

    // Queries lead to an announcement and responses update the table. A packet that does not
    // decode is dropped as a whole.
    void on_packet(ByteView packet) {
        auto msg = dns::decode(packet);
        if (!msg) {
            log::debug("[MDNS] dropped a packet: " + msg.error());
            return;
        }
        if (!msg->is_response()) {
            for (const auto& q : msg->questions) {
                if (same_name(q.name, MDNS_SERVICE_NAME) && (q.type == dns::TYPE_PTR || q.type == dns::TYPE_ANY)) {
                    send_announcement();
                    // One announcement covers all our addresses, so further matching questions in
                    // the packet add nothing.
                    break;
                }
            }
            return;
        }
        on_response(*msg);
    }

    // Follows PTR to TXT to address: a PTR of the service names an instance, TXT records of that
    // name hold the "dnsaddr=" strings, and each must parse and carry a peer id. Changes are
    // gathered under the lock and reported after it is released.
    void on_response(const dns::Message& m) {
        // All sections are searched together, so the order of records and the section a sender
        // chose do not matter.
        std::vector<const dns::Record*> records;
        for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
            for (const auto& r : *section) records.push_back(&r);
        auto now = Clock::now();
        MdnsDiscovered found;
        MdnsExpired gone;
        {
            std::lock_guard lock(table_mutex);
            for (const auto* ptr : records) {
                if (ptr->type != dns::TYPE_PTR || !same_name(ptr->name, MDNS_SERVICE_NAME)) continue;
                for (const auto* txt : records) {
                    if (txt->type != dns::TYPE_TXT || !same_name(txt->name, ptr->ptr)) continue;
                    for (const auto& s : txt->txt) {
                        if (s.rfind(DNSADDR_PREFIX, 0) != 0) continue;
                        auto addr = Multiaddr::parse(std::string_view(s).substr(DNSADDR_PREFIX.size()));
                        if (!addr) continue;
                        auto peer = addr->peer_id();
                        if (!peer || *peer == host.peer_id()) continue;
                        Multiaddr bare = addr->without_peer_id();
                        auto key = std::make_pair(*peer, bare.to_string());
                        auto it = table.find(key);
                        if (txt->ttl == 0) {  // goodbye record
                            // A goodbye for an address not in the table is ignored and raises no
                            // event.
                            if (it != table.end()) {
                                gone.peers.emplace_back(*peer, bare);
                                table.erase(it);
                            }
                            continue;
                        }
                        auto expires = now + std::chrono::seconds(txt->ttl);
                        // A known address is refreshed even when the table is full, while a new
                        // one is then dropped without an event. An address repeated in the packet
                        // is reported once, as the second time it is already in the table.
                        if (it != table.end()) {
                            // A refresh never shortens a lifetime: with 100 seconds left, a record
                            // with a ttl of 30 changes nothing.
                            it->second.expires = std::max(it->second.expires, expires);
                        } else if (table.size() < config.max_entries) {
                            table.emplace(key, Entry{*peer, bare, expires});
                            found.peers.emplace_back(*peer, bare);
                        }
                    }
                }
            }
        }
        if (!found.peers.empty()) {
            expiry_timer.cancel();  // a new entry may expire before the current deadline
            emit(found);
        }
        if (!gone.peers.empty()) emit(gone);
    }

    // Removes and returns the entries that are due and sets next to the earliest remaining
    // deadline, or to max() when the table is empty. An entry is due at exactly its deadline, so a
    // timer that wakes on time finds it.
    MdnsExpired take_expired(Clock::time_point now, Clock::time_point& next) {
        MdnsExpired out;
        next = Clock::time_point::max();
        std::lock_guard lock(table_mutex);
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.expires <= now) {
                out.peers.emplace_back(it->second.peer, it->second.addr);
                it = table.erase(it);
            } else {
                next = std::min(next, it->second.expires);
                ++it;
            }
        }
        return out;
    }

    // Takes the shared_ptr by value: the coroutine keeps Impl alive until it has returned, even if
    // the Mdns object is gone by then. The other two loops do the same.
    static Task<void> receive_loop(std::shared_ptr<Impl> self) {
        // One buffer serves all packets. The view given to on_packet is valid only during that
        // call, which finishes before the next receive.
        std::vector<std::uint8_t> buf(dns::MAX_MESSAGE_SIZE);
        while (!self->closed) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            std::size_t n = co_await self->socket.async_receive_from(asio::buffer(buf), from,
                                                                     asio::redirect_error(asio::use_awaitable, ec));
            if (self->closed) break;
            if (ec) {
                // These two errors mean the socket was cancelled or closed; others are logged and
                // receiving goes on.
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
                log::debug("[MDNS] receive: " + ec.message());
                continue;
            }
            self->on_packet(ByteView(buf.data(), n));
        }
    }

    static Task<void> query_loop(std::shared_ptr<Impl> self) {
        while (!self->closed) {
            self->send_query();
            // Announces without being asked, which also renews our entries at other nodes before
            // their ttl runs out if the interval is shorter than the ttl.
            self->send_announcement();
            self->query_timer.expires_after(self->config.query_interval);
            std::error_code ec;
            co_await self->query_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    static Task<void> expiry_loop(std::shared_ptr<Impl> self) {
        while (!self->closed) {
            Clock::time_point next;
            auto expired = self->take_expired(Clock::now(), next);
            if (!expired.peers.empty()) self->emit(expired);
            // With no deadline the loop sleeps for a day. on_response cancels this wait when it
            // adds an entry; otherwise one with a ttl of 120 seconds could stay for hours. A
            // refresh needs no cancel: the loop wakes at the old deadline, finds nothing due and
            // waits for the new one.
            if (next == Clock::time_point::max()) next = Clock::now() + std::chrono::hours(24);
            self->expiry_timer.expires_at(next);
            std::error_code ec;
            co_await self->expiry_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
};

// Blocks until the socket is open or has failed. It must be called from another thread, because
// waiting on the host thread for a task posted to that same thread would never end.
Result<std::unique_ptr<Mdns>> Mdns::create(Host& host, MdnsConfig config, Listener listener) {
    using R = Result<std::unique_ptr<Mdns>>;
    if (config.enable_ipv6) return R::fail("mdns: IPv6 discovery is not supported");
    if (config.ttl.count() <= 0 || config.query_interval.count() <= 0)
        return R::fail("mdns: the record lifetime and the query interval must be positive");
    auto impl = std::make_shared<Impl>(host, std::move(config), std::move(listener));
    // The socket is set up on the host thread, where it will be used.
    if (host.on_host_thread()) return R::fail("mdns: create it from outside the host thread");
    std::promise<Status> opened;
    auto fut = opened.get_future();
    // Capturing locals by reference is fine here only because this thread waits for the result
    // before they go out of scope.
    host.post([&] { opened.set_value(impl->open()); });
    if (auto s = fut.get(); !s) {
        std::promise<void> done;
        // The socket is closed where it was opened, and create waits for that before it returns
        // the error.
        host.post([&] {
            impl->close();
            done.set_value();
        });
        done.get_future().wait();
        return std::move(s).take_error();
    }
    // The loops start only after open() has succeeded. This task is not waited for, so it holds
    // its own shared_ptr.
    host.post([impl] {
        auto ex = impl->host.executor();
        asio::co_spawn(ex, Impl::receive_loop(impl), asio::detached);
        asio::co_spawn(ex, Impl::query_loop(impl), asio::detached);
        asio::co_spawn(ex, Impl::expiry_loop(impl), asio::detached);
    });
    return std::unique_ptr<Mdns>(new Mdns(std::move(impl)));
}

// Closes through the host so that it does not run alongside the loops. Impl itself is freed later,
// when the last loop or posted task lets go of it.
Mdns::~Mdns() {
    if (!impl_) return;
    impl_->host.invoke([&] { impl_->close(); });
}

void Mdns::query() {
    // The task owns a reference and may run after the Mdns object is destroyed; send_query then
    // sees closed and sends nothing.
    impl_->host.post([impl = impl_] { impl->send_query(); });
}

void Mdns::announce() {
    impl_->host.post([impl = impl_] { impl->send_announcement(); });
}

// Returns a copy made under the lock, with one pair per address, grouped by peer. An entry that is
// just past its lifetime can still appear until the expiry loop removes it.
std::vector<std::pair<PeerId, Multiaddr>> Mdns::discovered() const {
    std::lock_guard lock(impl_->table_mutex);
    std::vector<std::pair<PeerId, Multiaddr>> out;
    for (const auto& [key, e] : impl_->table) out.emplace_back(e.peer, e.addr);
    return out;
}

const MdnsConfig& Mdns::config() const { return impl_->config; }

}  // namespace zevo::p2p
