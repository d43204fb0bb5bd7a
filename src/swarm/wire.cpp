/*
 * Turns the gossip messages into compact JSON and back, and prepares request and peer text. Most
 * writers append fields straight to one buffer, so the order of their calls is the order on the
 * wire; the VIP envelope goes through a sorted JSON object instead. Each reader first runs the
 * bytes through its message's schema and only then copies fields out, relying on that check for
 * presence, type and range. Nested bundles and credentials pass a second conversion, which can
 * fail on its own. The first error ends the read.
 */
#include "swarm/wire.hpp"

#include <cmath>
#include <memory>

#include "base/base64.hpp"
#include "base/json_compact.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace zevo::swarm {

namespace {

namespace js = base::json_strict;
using ojson = nlohmann::ordered_json;

// ---- writing

using base::append_json_string;

void put_f32(std::string& out, float value) {
    out += std::isfinite(value) ? js::format_f32(value) : "null";
}

// Writes `{"a":…,"b":…}` one field at a time.
class ObjectWriter {
public:
    ObjectWriter() { out_ += '{'; }
    // Returns the buffer itself, and the caller must append exactly one value before the next key.
    // A size of 1 means only the opening brace is there, so the first field gets no comma.
    std::string& key(std::string_view name) {
        if (out_.size() > 1) out_ += ',';
        append_json_string(out_, name);
        out_ += ':';
        return out_;
    }
    ObjectWriter& text(std::string_view name, std::string_view value) {
        append_json_string(key(name), value);
        return *this;
    }
    ObjectWriter& number(std::string_view name, std::uint64_t value) {
        key(name) += std::to_string(value);
        return *this;
    }
    // Moves the buffer out, so the writer is spent afterwards; the && makes callers say so with
    // std::move.
    std::string finish() && {
        out_ += '}';
        return std::move(out_);
    }

private:
    std::string out_;
};

// ---- reading

js::Type nested(const js::Schema& schema) {
    // The deleter does nothing because the pointer only borrows the schema. The schema passed in
    // must therefore outlive every type built from it; a temporary would dangle.
    return js::record_of(std::shared_ptr<const js::Schema>(&schema, [](const js::Schema*) {}));
}

// Vector elements are admitted as doubles; the reader narrows them to float with a range check of
// its own.
const js::Schema& inference_schema() {
    static const js::Schema schema{
        "struct InferencePayload",
        {
            {"prompt_vector", js::sequence_of(js::Kind::F64)},
            {"expert_id", js::Kind::U16},
            {"token_index", js::Kind::U64},
        },
        false,
    };
    return schema;
}

const js::Schema& heartbeat_schema() {
    static const js::Schema schema{
        "struct SwarmHeartbeatPayload",
        {
            {"peer_id", js::Kind::String},
            {"gpu_model", js::Kind::String},
            {"gpu_vram_gb", js::Kind::U64},
            {"shard_ids", js::sequence_of(js::Kind::U32)},
        },
        false,
    };
    return schema;
}

const js::Schema& agent_prompt_schema() {
    static const js::Schema schema{
        "struct AgentPromptWire",
        {
            {"to", js::Kind::String},
            {"from", js::Kind::String},
            {"conversation_id", js::Kind::String},
            {"ciphertext_hex", js::Kind::String},
        },
        false,
    };
    return schema;
}

const js::Schema& federated_bundle_schema() {
    static const js::Schema schema{
        "struct FederatedBundleWire",
        {
            {"bundle", nested(shards::knowledge_bundle_schema())},
            {"signer_pk_hex", js::Kind::String},
        },
        false,
    };
    return schema;
}

const js::Schema& vip_envelope_schema() {
    static const js::Schema schema{
        "struct VipEnvelope",
        {
            {"credential", nested(shards::vip_credential_schema())},
            {"payload", js::Kind::Any},
        },
        false,
    };
    return schema;
}

template <class T>
Result<T> failed(const std::string& message) {
    return Result<T>::fail(message);
}

}  // namespace

std::string write_json(const InferencePayload& m) {
    ObjectWriter w;
    // This refers to the writer's own buffer, so the array must be closed before the next field is
    // written. An empty vector gives [].
    std::string& out = w.key("prompt_vector");
    out += '[';
    for (std::size_t i = 0; i < m.prompt_vector.size(); ++i) {
        if (i) out += ',';
        put_f32(out, m.prompt_vector[i]);
    }
    out += ']';
    w.number("expert_id", m.expert_id).number("token_index", m.token_index);
    return std::move(w).finish();
}

std::string write_json(const SwarmHeartbeatPayload& m) {
    ObjectWriter w;
    w.text("peer_id", m.peer_id).text("gpu_model", m.gpu_model).number("gpu_vram_gb", m.gpu_vram_gb);
    std::string& out = w.key("shard_ids");
    out += '[';
    for (std::size_t i = 0; i < m.shard_ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(m.shard_ids[i]);
    }
    out += ']';
    return std::move(w).finish();
}

std::string write_json(const AgentPromptWire& m) {
    ObjectWriter w;
    w.text("to", m.to).text("from", m.from).text("conversation_id", m.conversation_id);
    w.text("ciphertext_hex", m.ciphertext_hex);
    return std::move(w).finish();
}

std::string write_json(const FederatedBundleWire& m) {
    ObjectWriter w;
    base::append_compact_json(w.key("bundle"), shards::to_json(m.bundle));
    w.text("signer_pk_hex", m.signer_pk_hex);
    return std::move(w).finish();
}

std::string write_json(const VipEnvelope& m) {
    // nlohmann::json keeps object keys sorted, at every level.
    nlohmann::json envelope = nlohmann::json::object();
    envelope["credential"] = nlohmann::json(shards::to_json(m.credential));
    envelope["payload"] = m.payload;
    return base::compact_json(envelope);
}

VipEnvelope make_vip_envelope(shards::VipCredential credential, std::string_view request_text) {
    VipEnvelope envelope{std::move(credential), {}};
    auto parsed = js::parse(request_text);
    // Base64 lets bytes that are not JSON travel as a JSON string: the text 42 becomes the number
    // 42, while hi becomes "aGk=".
    envelope.payload = parsed ? std::move(*parsed) : nlohmann::json(base::base64_encode(request_text));
    return envelope;
}

std::string shown_peer_text(std::string_view text) {
    // Repairing the UTF-8 first lets the loop find characters by their lead bytes alone.
    const std::string valid = base::utf8_lossy(text);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(valid[i]);
        // Continuation bytes (10xxxxxx) are not counted. The test first holds at the lead byte of
        // character 129, so a text of exactly 128 stays whole and no character is cut in half. An
        // escaped control character counts as one, so the result can be longer than 128
        // characters.
        if ((c & 0xC0) != 0x80 && chars++ == kShownPeerTextChars) {
            out += "…";
            break;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >> 4) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

Result<InferencePayload> read_inference_payload(std::string_view bytes) {
    auto r = js::read_record(bytes, inference_schema());
    if (!r) return failed<InferencePayload>(r.error());
    InferencePayload m;
    const auto& vector = r->at("prompt_vector");
    m.prompt_vector.reserve(vector.size());
    for (const auto& element : vector) {
        const double d = element.get<double>();
        // From here on the nearest float is infinite.
        constexpr double kF32Overflow = 0x1.ffffffp+127;
        // The largest float is 0x1.fffffep+127, and a double between it and the bound still rounds
        // down to it. The bound itself lies halfway to 2^128 and the tie rounds to even, which is
        // infinity, hence >= and not >. Taking the magnitude covers negative values too.
        if (std::fabs(d) >= kF32Overflow)
            return failed<InferencePayload>("invalid value: floating point `" + js::format_float(d) +
                                            "`, expected f32");
        m.prompt_vector.push_back(static_cast<float>(d));
    }
    // get() does not check the range: 70000 would silently become 4464. The schema's U16 kind
    // keeps such values out, so the two types must change together.
    m.expert_id = r->at("expert_id").get<std::uint16_t>();
    m.token_index = r->at("token_index").get<std::uint64_t>();
    return m;
}

Result<SwarmHeartbeatPayload> read_heartbeat(std::string_view bytes) {
    auto r = js::read_record(bytes, heartbeat_schema());
    if (!r) return failed<SwarmHeartbeatPayload>(r.error());
    SwarmHeartbeatPayload m;
    m.peer_id = r->at("peer_id").get<std::string>();
    m.gpu_model = r->at("gpu_model").get<std::string>();
    m.gpu_vram_gb = r->at("gpu_vram_gb").get<std::uint64_t>();
    // Ids keep the order of the message, and repeated ones are not filtered here.
    for (const auto& id : r->at("shard_ids")) m.shard_ids.push_back(id.get<std::uint32_t>());
    return m;
}

Result<AgentPromptWire> read_agent_prompt(std::string_view bytes) {
    auto r = js::read_record(bytes, agent_prompt_schema());
    if (!r) return failed<AgentPromptWire>(r.error());
    AgentPromptWire m;
    m.to = r->at("to").get<std::string>();
    m.from = r->at("from").get<std::string>();
    m.conversation_id = r->at("conversation_id").get<std::string>();
    // Taken as plain text: nothing here checks that it holds hex digits.
    m.ciphertext_hex = r->at("ciphertext_hex").get<std::string>();
    return m;
}

Result<FederatedBundleWire> read_federated_bundle(std::string_view bytes) {
    auto r = js::read_record(bytes, federated_bundle_schema());
    if (!r) return failed<FederatedBundleWire>(r.error());
    // The schema settles the shape, and this conversion may still refuse the bundle, with its own
    // error text. The signer's key is passed on as text, undecoded.
    auto bundle = shards::bundle_from_value(nlohmann::json(r->at("bundle")));
    if (!bundle) return failed<FederatedBundleWire>(bundle.error());
    return FederatedBundleWire{std::move(*bundle), r->at("signer_pk_hex").get<std::string>()};
}

Result<VipEnvelope> read_vip_envelope(std::string_view bytes) {
    auto r = js::read_record(bytes, vip_envelope_schema());
    if (!r) return failed<VipEnvelope>(r.error());
    auto credential = shards::vip_credential_from_value(nlohmann::json(r->at("credential")));
    if (!credential) return failed<VipEnvelope>(credential.error());
    // The payload may be any JSON value, null included. Objects in nlohmann::json are sorted by
    // key, so the sender's field order is not kept.
    return VipEnvelope{std::move(*credential), nlohmann::json(r->at("payload"))};
}

}  // namespace zevo::swarm
