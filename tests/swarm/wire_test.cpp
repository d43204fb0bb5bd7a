/*
 * Pins the JSON text of the swarm messages from both sides. Writers are compared byte for byte
 * with literal text, readers are given the writers' own output and must return the same values,
 * and then malformed text must be refused with a given message. The fixtures below hold fixed
 * values shared by several tests, and the sorted credential text spells out the credential
 * fixture, so a change to one needs the same change in the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "swarm/wire.hpp"

using namespace zevo;
using namespace zevo::swarm;

namespace {

// The two coordinator fields stay unset on purpose: they are written as null and must come back as
// empty optionals.
shards::VipCredential credential() {
    shards::VipCredential c;
    c.peer_id = "12D3KooWPeer";
    c.tier = "VIP";
    c.gpu_model = "RTX";
    c.gpu_vram_gb = 24;
    c.expires_at = 1700000000;
    c.nonce = "00";
    c.pubkey = "ab";
    c.signature = "cd";
    return c;
}

// The payload is JSON kept as a string, so its quotes come out escaped inside the bundle:
// {"skill_id":"s"} is written as "{\"skill_id\":\"s\"}".
FederatedBundleWire bundle_wire() {
    FederatedBundleWire w;
    w.bundle.version = 1;
    w.bundle.source_label = "label";
    w.bundle.created_at_ms = 5;
    w.bundle.payload_json = R"({"skill_id":"s"})";
    w.bundle.content_hash_hex = "aa";
    w.bundle.signature_hex = "bb";
    w.signer_pk_hex = "cc";
    return w;
}

// Keys are in alphabetical order, as the envelope writer puts them, and not in the order the
// fixture sets them.
const char* kCredentialSorted =
    R"({"coordinator_pubkey":null,"coordinator_signature":null,"expires_at":1700000000,"gpu_model":"RTX",)"
    R"("gpu_vram_gb":24,"nonce":"00","peer_id":"12D3KooWPeer","pubkey":"ab","signature":"cd","tier":"VIP"})";

}  // namespace

TEST(SwarmWire, WritersAreByteExact) {
    // JSON has no NaN, so the writer is expected to put null. The inference reader refuses null in
    // the vector, so such a message can be written but not read back.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string written;
        std::string expected;
    };
    // Floats take the shortest decimal that still gives the same 32-bit value: 123456789 is stored
    // as 123456792 and written 123456790.0. Plain notation holds from 0.000001 up to
    // 1000000000000.0, while 1e-7 and 1e13 switch to an exponent. In strings the control byte 0x01
    // is escaped, but 0x7f, é and the slash pass unchanged. Heartbeat, prompt, inference and
    // bundle keys keep a fixed order of their own; only the envelope is sorted.
    const std::vector<Case> cases = {
        {write_json(SwarmHeartbeatPayload{"12D3KooWA", std::string(kHeartbeatGpuModel), kHeartbeatGpuVramGb, {}}),
         R"({"peer_id":"12D3KooWA","gpu_model":"Apple GPU","gpu_vram_gb":16,"shard_ids":[]})"},
        {write_json(SwarmHeartbeatPayload{"a\"b\\\n\x01\x7f\xc3\xa9/", "g", 0, {0, 7, 4294967295u}}),
         "{\"peer_id\":\"a\\\"b\\\\\\n\\u0001\x7f\xc3\xa9/\",\"gpu_model\":\"g\",\"gpu_vram_gb\":0,"
         "\"shard_ids\":[0,7,4294967295]}"},
        // Invalid UTF-8 is written as U+FFFD: the output is always valid JSON.
        {write_json(AgentPromptWire{"b\xff", "a", "c", "00ff"}),
         "{\"to\":\"b\xef\xbf\xbd\",\"from\":\"a\",\"conversation_id\":\"c\",\"ciphertext_hex\":\"00ff\"}"},
        {write_json(InferencePayload{{0.1f, 1.0f, -2.5f, 0.0f, -0.0f, 1e-6f, 1.5e-6f, 1e-7f, 2.5e-10f, 1e12f, 1e13f,
                                      123456789.0f, 3.4028235e38f, nan},
                                     65535,
                                     18446744073709551615ull}),
         R"({"prompt_vector":[0.1,1.0,-2.5,0.0,-0.0,0.000001,0.0000015,1e-7,2.5e-10,1000000000000.0,1e13,)"
         R"(123456790.0,3.4028235e38,null],"expert_id":65535,"token_index":18446744073709551615})"},
        {write_json(bundle_wire()),
         R"({"bundle":{"version":1,"source_label":"label","created_at_ms":5,"payload_json":"{\"skill_id\":\"s\"}",)"
         R"("content_hash_hex":"aa","signature_hex":"bb"},"signer_pk_hex":"cc"})"},
        // Sorted keys at every level; numbers in their shortest form.
        {write_json(make_vip_envelope(credential(), R"({"z":{"y":1,"x":[1.5,1e20,-3,0.001]},"a":null})")),
         std::string(R"({"credential":)") + kCredentialSorted +
             R"(,"payload":{"a":null,"z":{"x":[1.5,1e20,-3,0.001],"y":1}}})"},
        {write_json(make_vip_envelope(credential(), "not json")),
         std::string(R"({"credential":)") + kCredentialSorted + R"(,"payload":"bm90IGpzb24="})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// A request that parses as JSON is embedded as that value, and anything else as the base64 of its
// raw bytes. So " 42 " becomes the number 42, while the six bytes {"a":1 lack their closing brace
// and become "eyJhIjox". Both "text" and plain prose end up as JSON strings, and the envelope has
// no field that tells which route was taken.
TEST(SwarmWire, VipEnvelopePayloadForms) {
    struct Case {
        std::string request;
        nlohmann::json payload;
    };
    const std::vector<Case> cases = {
        {R"({"prompt":"describe","image":"…"})", nlohmann::json{{"prompt", "describe"}, {"image", "…"}}},
        {" 42 ", 42},
        {R"("text")", "text"},
        {"describe this image", "ZGVzY3JpYmUgdGhpcyBpbWFnZQ=="},
        {"{\"a\":1", "eyJhIjox"},  // broken JSON is carried as bytes
        {"", ""},
    };
    for (const auto& c : cases) {
        auto envelope = make_vip_envelope(credential(), c.request);
        EXPECT_EQ(envelope.payload, c.payload) << c.request;
        // The second half sends the envelope through its text form, so each kind of payload must
        // also survive writing and reading.
        auto back = read_vip_envelope(write_json(envelope));
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back->payload, c.payload);
        EXPECT_EQ(back->credential.peer_id, "12D3KooWPeer");
        EXPECT_FALSE(back->credential.coordinator_pubkey.has_value());
    }
}

TEST(SwarmWire, ReadersTakeWhatWritersWrite) {
    SwarmHeartbeatPayload hb{"12D3KooWA", "Apple GPU", 16, {3, 1, 3}};
    auto h = read_heartbeat(write_json(hb));
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->peer_id, hb.peer_id);
    EXPECT_EQ(h->shard_ids, hb.shard_ids);  // the message is carried as written

    // The integers are the largest a u16 and a u64 can hold. Passing the u64 through a double
    // would round it, so the exact comparison below guards against that.
    InferencePayload inf{{0.1f, -1e-7f, 3.4028235e38f}, 65535, 18446744073709551615ull};
    auto i = read_inference_payload(write_json(inf));
    ASSERT_TRUE(i.ok()) << i.error();
    EXPECT_EQ(i->prompt_vector, inf.prompt_vector);  // floats survive exactly
    EXPECT_EQ(i->expert_id, 65535);
    EXPECT_EQ(i->token_index, 18446744073709551615ull);

    AgentPromptWire p{"to", "from", "conv", "beef"};
    auto pr = read_agent_prompt(write_json(p));
    ASSERT_TRUE(pr.ok()) << pr.error();
    // Comparing the rewritten text covers all fields at once, and the order of keys with them.
    EXPECT_EQ(write_json(*pr), write_json(p));

    auto b = read_federated_bundle(write_json(bundle_wire()));
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->bundle.payload_json, R"({"skill_id":"s"})");
    EXPECT_EQ(write_json(*b), write_json(bundle_wire()));

    // Unknown fields (of any shape) are skipped, order and whitespace are free.
    auto loose = read_heartbeat(
        R"( { "shard_ids" : [ 2 ], "extra": {"deep": [1, {"x": null}]}, "gpu_vram_gb": 8, "gpu_model": "g", "peer_id": "p" } )");
    // Here the keys are reversed and a nested unknown object stands between known ones, so the
    // reader has to step over a whole value to reach the rest.
    ASSERT_TRUE(loose.ok()) << loose.error();
    EXPECT_EQ(loose->gpu_vram_gb, 8u);
    EXPECT_EQ(loose->shard_ids, std::vector<std::uint32_t>{2});
}

TEST(SwarmWire, ReadersRefuse) {
    using Reader = std::function<std::string(std::string_view)>;
    // Success turns into the word "accepted", so input that is wrongly taken shows up as a plain
    // mismatch in the table.
    auto error_of = [](auto result) { return result.ok() ? std::string("accepted") : result.error(); };
    // The readers return different result types; wrapping each as a function from text to message
    // lets one table hold cases for all of them.
    const Reader inference = [&](std::string_view s) { return error_of(read_inference_payload(s)); };
    const Reader heartbeat = [&](std::string_view s) { return error_of(read_heartbeat(s)); };
    const Reader prompt = [&](std::string_view s) { return error_of(read_agent_prompt(s)); };
    const Reader bundle = [&](std::string_view s) { return error_of(read_federated_bundle(s)); };
    const Reader vip = [&](std::string_view s) { return error_of(read_vip_envelope(s)); };
    // Leaves out the version, so each case can supply it once, twice, too large or not at all.
    const std::string bundle_body =
        R"("source_label":"l","created_at_ms":1,"payload_json":"{}","content_hash_hex":"a","signature_hex":"b")";
    // Leaves out the signature for the same purpose. The coordinator keys are absent too, and the
    // closing check still accepts this body, so they may be missing while the signature may not.
    const std::string cred_body =
        R"("peer_id":"p","tier":"VIP","gpu_model":"g","gpu_vram_gb":1,"expires_at":1,"nonce":"n","pubkey":"k")";
    struct Case {
        // Points at one of the local readers above, which must stay alive while the table is in
        // use.
        const Reader* reader;
        std::string in;
        std::string error;  // the start of the reader's message
    };
    // Range cases sit just past the type: 65536 for u16, 4294967296 for u32, 18446744073709551616
    // for u64, while 1e39 exceeds the largest float of about 3.4e38. A repeated key is an error
    // even when both values agree, as with the two versions of 1, and also when the repeat comes
    // after every field has been filled.
    const std::vector<Case> cases = {
        {&inference, R"({"prompt_vector":[],"expert_id":65536,"token_index":0})",
         "invalid value: integer `65536`, expected u16"},
        {&inference, R"({"prompt_vector":[],"expert_id":1})", "missing field `token_index`"},
        {&inference, R"({"prompt_vector":[],"expert_id":1,"expert_id":2,"token_index":0})",
         "duplicate field `expert_id`"},
        {&inference, R"({"prompt_vector":[],"expert_id":-1,"token_index":0})", "invalid value: integer `-1`"},
        {&inference, R"({"prompt_vector":[],"expert_id":1,"token_index":18446744073709551616})", "invalid"},
        {&inference, R"({"prompt_vector":[1e39],"expert_id":1,"token_index":0})",
         "invalid value: floating point `1e39`, expected f32"},
        {&inference, R"({"prompt_vector":[null],"expert_id":1,"token_index":0})", "invalid type: null"},
        {&inference, R"({"prompt_vector":[],"expert_id":1.5,"token_index":0})", "invalid type: floating point"},
        {&heartbeat, R"({"peer_id":"p","gpu_model":"g","gpu_vram_gb":16,"shard_ids":[4294967296]})",
         "invalid value: integer `4294967296`, expected u32"},
        {&heartbeat, R"({"peer_id":7,"gpu_model":"g","gpu_vram_gb":16,"shard_ids":[]})", "invalid type: integer `7`"},
        {&heartbeat, R"(["p","g",16,[]])", "invalid type: sequence"},  // one object per message
        {&heartbeat, R"({"peer_id":"p","gpu_model":"g","gpu_vram_gb":16,"shard_ids":[]} {})", "trailing characters"},
        {&heartbeat, "{\"peer_id\":\"\xff\",\"gpu_model\":\"g\",\"gpu_vram_gb\":16,\"shard_ids\":[]}", "invalid"},
        {&heartbeat, R"({"peer_id":"p","gpu_model":"g","gpu_vram_gb":16,"shard_ids":[],"peer_id":"q"})",
         "duplicate field `peer_id`"},
        {&heartbeat, "", "EOF while parsing a value"},
        {&prompt, R"({"to":"a","from":"b","conversation_id":"c"})", "missing field `ciphertext_hex`"},
        {&bundle, R"({"bundle":{"version":1,"version":1,)" + bundle_body + R"(},"signer_pk_hex":"c"})",
         "duplicate field `version`"},
        {&bundle, R"({"bundle":{"version":4294967296,)" + bundle_body + R"(},"signer_pk_hex":"c"})",
         "invalid value: integer `4294967296`, expected u32"},
        {&bundle, R"({"bundle":{)" + bundle_body + R"(},"signer_pk_hex":"c"})", "missing field `version`"},
        {&bundle, R"({"bundle":{"version":1,)" + bundle_body + R"(}})", "missing field `signer_pk_hex`"},
        {&vip, R"({"credential":{)" + cred_body + R"(},"payload":1})", "missing field `signature`"},
        {&vip, R"({"credential":{)" + cred_body + R"(,"signature":"s","tier":"x"},"payload":1})",
         "duplicate field `tier`"},
        {&vip, R"({"credential":{)" + cred_body + R"(,"signature":"s"}})", "missing field `payload`"},
    };
    for (const auto& c : cases) {
        const std::string got = (*c.reader)(c.in);
        // Only the start is compared, so an expected "invalid" matches any message that begins
        // with it. substr stops at the end of a shorter message, which then simply differs.
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.in << " -> " << got;
    }
    // A null payload is a JSON value like any other.
    EXPECT_EQ(vip(R"({"credential":{)" + cred_body + R"(,"signature":"s"},"payload":null})"), "accepted");
}
