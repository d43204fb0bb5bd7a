// Manifest reading: the fast reader of the plain form gives exactly the
// answers of the general JSON parse, on hand-picked texts and on every
// single-byte change of a plain manifest.
#include "shards/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zevo::shards::Manifest;
using zevo::shards::parse_manifest;
using zevo::shards::parse_manifest_general;

std::string describe(const zevo::Result<Manifest>& r) {
    if (!r) return "error: " + r.error();
    const Manifest& m = *r;
    std::string out = m.model_id + "|" + m.hf_repo + "|" + m.base_url + "|" + std::to_string(m.shard_size_bytes) + "|" +
                      std::to_string(m.total_parts) + "|" + std::to_string(m.total_bytes);
    for (const auto& a : m.aux_files) out += "\naux " + a.name + "|" + a.url + "|" + std::to_string(a.bytes) + "|" + a.sha256;
    for (const auto& p : m.parts)
        out += "\npart " + p.shard_id + "|" + p.file + "|" + p.url + "|" + std::to_string(p.start) + "|" +
               std::to_string(p.end) + "|" + std::to_string(p.bytes) + "|" + p.file_sha256 + "|" +
               std::to_string(p.file_bytes);
    return out;
}

const std::string PLAIN =
    R"({"model_id":"coder-7b","hf_repo":"org/coder","total_parts":2,"total_bytes":2000,"shard_size_bytes":1000,)"
    R"("aux_files":[{"name":"tokenizer.json","url":"https://h.example/t","bytes":12,"sha256":"ab"}],)"
    R"("parts":[{"shard_id":"coder-7b#0","file":"m.gguf","url":"https://h.example/m","start":0,"end":999,)"
    R"("bytes":1000,"file_sha256":"aa","file_bytes":2000},)"
    R"({"shard_id":"coder-7b#1","file":"m.gguf","url":"https://h.example/m","start":1000,"end":1999,"bytes":1000}]})";

TEST(ManifestReading, PlainReaderAnswersAsTheGeneralParse) {
    const std::vector<std::string> texts = {
        PLAIN,
        " \n\t" + PLAIN + "\r\n ",
        R"({"model_id":"m","total_parts":0,"parts":[]})",
        R"({"parts":[],"total_parts":4294967295,"model_id":"m","extra":null,"flag":true,"note":"x","n":7})",
        R"({"model_id":"m","total_parts":4294967296,"parts":[]})",     // out of range for the count
        R"({"model_id":"m","total_parts":18446744073709551616,"parts":[]})",  // beyond 64 bits
        R"({"model_id":"m","total_parts":-1,"parts":[]})",
        R"({"model_id":"m","total_parts":1.0,"parts":[]})",
        R"({"model_id":"m","total_parts":1e2,"parts":[]})",
        R"({"model_id":"m","total_parts":01,"parts":[]})",
        R"({"model_id":"m","model_id":"n","total_parts":1,"parts":[]})",  // the later value wins
        R"({"model_id":"m","total_parts":1,"parts":[],"x":1,"x":2})",
        R"({"model_id":"caf\u00e9","total_parts":1,"parts":[]})",
        R"({"model_id":"café","total_parts":1,"parts":[]})",
        R"({"model_id":"a\"b","total_parts":1,"parts":[]})",
        R"({"model_id":"m","total_parts":1,"parts":[],"nested":{"a":1}})",
        R"({"model_id":"m","total_parts":1})",
        R"({"total_parts":1,"parts":[]})",
        R"({"model_id":7,"total_parts":1,"parts":[]})",
        R"({"model_id":"m","total_parts":1,"parts":{}})",
        R"({"model_id":"m","total_parts":1,"parts":[1]})",
        R"({"model_id":"m","total_parts":1,"parts":[{"shard_id":"s","file":"f","url":"u","start":0,"end":1}]})",
        R"({"model_id":"m","total_parts":1,"parts":[],"aux_files":[{"name":"n"}]})",
        R"({"model_id":"m","total_parts":1,"parts":[]} x)",
        R"({"model_id":"m","total_parts":1,"parts":[],})",
        "\xEF\xBB\xBF" R"({"model_id":"m","total_parts":1,"parts":[]})",
        R"([])",
        "",
    };
    for (const auto& text : texts) EXPECT_EQ(describe(parse_manifest(text)), describe(parse_manifest_general(text))) << text;

    // Every deletion of one byte and a set of replacements at every position.
    const std::string replacements = std::string("\"\\ 1-0.e,:}]{[x") + '\x01' + '\xc3';
    for (std::size_t at = 0; at < PLAIN.size(); ++at) {
        std::string cut = PLAIN;
        cut.erase(at, 1);
        ASSERT_EQ(describe(parse_manifest(cut)), describe(parse_manifest_general(cut))) << cut;
        for (char c : replacements) {
            std::string changed = PLAIN;
            changed[at] = c;
            ASSERT_EQ(describe(parse_manifest(changed)), describe(parse_manifest_general(changed))) << changed;
        }
    }
}

}  // namespace
