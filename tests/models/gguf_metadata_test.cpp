/*
 * Tests reading the architecture name and context length from GGUF model files, and the context
 * size the engine derives from them. A writer helper builds each file's bytes in memory, the test
 * puts them in a temporary home, and the reader's result is compared with the expected fields or
 * error text. Readable files without a usable length are kept apart from malformed ones: the
 * former succeed with an empty length, the latter return an error. For the engine both end in the
 * default token count.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "models/local_model/gguf_metadata.hpp"
#include "models/orchestra.hpp"
#include "models/zevo_engine.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_home.hpp"

using namespace zevo::models;
using zevo::testing::GgufWriter;
namespace fs = std::filesystem;

namespace {

// Gives the raw eight bytes of a count, so that a case can declare an array or string length
// without supplying the data.
std::string u64_bytes(std::uint64_t v) {
    std::string out;
    GgufWriter::append(out, v);
    return out;
}

// An array nested `depth` times around one empty array of u8.
std::string nested_array(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) {
        // Each round writes twelve bytes, element type 9 (array) and a count of one, and the bytes
        // that follow are that one element. With depth 2 the result is 9,1, 9,1, 0,0: three array
        // headers in 36 bytes.
        GgufWriter::append(out, std::uint32_t{9});
        GgufWriter::append(out, std::uint64_t{1});
    }
    GgufWriter::append(out, std::uint32_t{0});
    GgufWriter::append(out, std::uint64_t{0});
    return out;
}

}  // namespace

TEST(GgufMetadata, ReadsTheArchitecturesContextLength) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string architecture;
        // Empty means the file was read without error but gave no usable length.
        std::optional<std::uint64_t> context;
    };
    const std::vector<std::string> vocab(3000, "tok");
    // The key wanted is the architecture's name followed by ".context_length", so its meaning
    // depends on another pair that may come later. The cases therefore vary the order, put large
    // arrays in between, and add lengths that belong to another architecture or have an unusable
    // type or sign.
    const Case cases[] = {
        {"the usual order: architecture, its keys, then the tokenizer",
         GgufWriter()
             .str("general.architecture", "qwen2")
             .u32("qwen2.context_length", 512)
             .strings("tokenizer.ggml.tokens", vocab)
             .bytes(),
         "qwen2", 512},
        {"large arrays and other architectures' keys before it",
         GgufWriter()
             .strings("tokenizer.ggml.tokens", vocab)
             .f32s("scores", 100000)
             .u32("llama.context_length", 4096)
             .str("general.architecture", "qwen2")
             .u64("qwen2.context_length", 32768)
             .bytes(),
         "qwen2", 32768},
        {"the length before the architecture",
         GgufWriter().u32("llama.context_length", 2048).str("general.architecture", "llama").bytes(), "llama", 2048},
        {"no context length", GgufWriter().str("general.architecture", "llama").u32("llama.block_count", 2).bytes(),
         "llama", std::nullopt},
        {"only another architecture's",
         GgufWriter().str("general.architecture", "qwen2").u32("llama.context_length", 9).bytes(), "qwen2",
         std::nullopt},
        {"a negative length", GgufWriter().str("general.architecture", "gpt2").i32("gpt2.context_length", -5).bytes(),
         "gpt2", std::nullopt},
        {"a length that is text",
         GgufWriter().str("general.architecture", "gpt2").str("gpt2.context_length", "1024").bytes(), "gpt2",
         std::nullopt},
        {"no architecture", GgufWriter().u32("qwen2.context_length", 512).bytes(), "", std::nullopt},
        {"version 2", GgufWriter(2).str("general.architecture", "phi2").u32("phi2.context_length", 2048).bytes(),
         "phi2", 2048},
    };
    zevo::testing::TempHome home;
    for (const auto& c : cases) {
        const fs::path file = home.path() / "m.gguf";
        zevo::testing::write_text(file, c.bytes);
        auto meta = local_model::read_gguf_metadata(file);
        ASSERT_TRUE(meta) << c.name << ": " << meta.error();
        EXPECT_EQ(meta->architecture, c.architecture) << c.name;
        EXPECT_EQ(meta->context_length, c.context) << c.name;
    }
}

TEST(GgufMetadata, MalformedFilesFailAndTheEngineTakesItsDefault) {
    struct Case {
        const char* name;
        std::string bytes;
        // A part of the expected message, not the whole, since it is searched for within the
        // error.
        const char* error;
    };
    // A well-formed file without a context length, used after the malformed cases.
    const std::string arch = GgufWriter().str("general.architecture", "qwen2").bytes();
    // Most cases declare more than the file holds. The float array claims 2^61 elements of four
    // bytes, 2^63 bytes in total, which is one more than a signed 64-bit size can hold. The string
    // array claims 2^40 entries, and each needs at least its eight-byte length. The element types
    // are built with an explicit size of 4 because a plain C string would end at the first zero
    // byte.
    const Case cases[] = {
        {"not a GGUF file", "hello, this is no model at all", "GGUF imzası yok"},
        {"a short header", "GGUF\x03", "GGUF başlığı eksik"},
        {"version 1", GgufWriter(1).str("general.architecture", "x").bytes(), "desteklenmeyen GGUF sürümü 1"},
        {"more pairs than the file holds", GgufWriter().str("general.architecture", "qwen2").bytes(1'000'000),
         "GGUF sayıları dosya boyutunu aşıyor"},
        {"a string past the end", GgufWriter().typed("general.name", 8, u64_bytes(1ull << 40) + "abc").bytes(),
         "dosya sonunu"},
        {"an array past the end",
         GgufWriter().typed("scores", 9, std::string("\x06\0\0\0", 4) + u64_bytes(1ull << 61)).bytes(), "dosya sonunu"},
        {"a string array whose count cannot fit",
         GgufWriter().typed("tokenizer.ggml.tokens", 9, std::string("\x08\0\0\0", 4) + u64_bytes(1ull << 40)).bytes(),
         "dosya sonunu"},
        {"arrays nested too deep",
         GgufWriter().typed("deep", 9, nested_array(local_model::kMaxGgufArrayDepth + 1)).bytes(), "çok derin"},
        {"an unknown value type", GgufWriter().typed("odd", 99, "xxxx").u32("qwen2.context_length", 1).bytes(),
         "bilinmeyen GGUF değer türü 99"},
        {"a key longer than the format allows", GgufWriter().typed(std::string(70000, 'k'), 4, "abcd").bytes(),
         "GGUF anahtarı çok uzun"},
    };
    zevo::testing::TempHome home;
    for (const auto& c : cases) {
        const fs::path file = home.path() / "m.gguf";
        zevo::testing::write_text(file, c.bytes);
        auto meta = local_model::read_gguf_metadata(file);
        ASSERT_FALSE(meta) << c.name;
        EXPECT_NE(meta.error().find(c.error), std::string::npos) << c.name << ": " << meta.error();
        // The same broken file goes through the engine's path, where the read error turns into the
        // default instead of reaching the caller.
        EXPECT_EQ(model_context_tokens(file), kDefaultContextTokens) << c.name;
    }
    // Metadata past the read limit (a sparse file): the length after a
    // 300 MiB array is not reached.
    {
        const fs::path file = home.path() / "big.gguf";
        const std::uint64_t blob = 300ull << 20;
        // The header announces three pairs although two are written here; the third is the tail
        // placed after the array's data. The array is declared as 300 MiB of one-byte elements, so
        // its data ends exactly at head.size() + blob.
        const std::string head = GgufWriter()
                                     .str("general.architecture", "qwen2")
                                     .typed("blob", 9, std::string("\0\0\0\0", 4) + u64_bytes(blob))
                                     .bytes(3);
        // Drops the 24-byte header (magic 4, version 4, tensor count 8, pair count 8), leaving
        // only the encoded pair to append.
        const std::string tail = GgufWriter().u32("qwen2.context_length", 512).bytes().substr(24);
        zevo::testing::write_text(file, head);
        // Growing the file fills the gap with zeros, which serve as the array's elements, so 300
        // MiB need not be written out.
        fs::resize_file(file, head.size() + blob + tail.size());
        // Opening for both reading and writing keeps the existing content; out alone would
        // truncate the file and lose the head.
        std::fstream(file, std::ios::in | std::ios::out | std::ios::binary)
            .seekp(head.size() + blob)
            .write(tail.data(), tail.size());
        auto meta = local_model::read_gguf_metadata(file);
        ASSERT_FALSE(meta);
        EXPECT_NE(meta.error().find("okuma sınırını"), std::string::npos) << meta.error();
        // Within the limit it is found.
        fs::resize_file(file, 0);
        // The same layout with a 1 MiB array. Finding 512 here shows that the pair count and the
        // tail's position are right, so the failure above comes from the array's size alone.
        const std::string small = GgufWriter()
                                      .str("general.architecture", "qwen2")
                                      .typed("blob", 9, std::string("\0\0\0\0", 4) + u64_bytes(1ull << 20))
                                      .bytes(3);
        zevo::testing::write_text(file, small);
        fs::resize_file(file, small.size() + (1ull << 20) + tail.size());
        std::fstream(file, std::ios::in | std::ios::out | std::ios::binary)
            .seekp(small.size() + (1ull << 20))
            .write(tail.data(), tail.size());
        EXPECT_EQ(local_model::read_gguf_metadata(file)->context_length, 512u);
    }
    // Read, but without a length: the default too.
    zevo::testing::write_text(home.path() / "m.gguf", arch);
    EXPECT_EQ(model_context_tokens(home.path() / "m.gguf"), kDefaultContextTokens);
    // A path with no file behind it also gives the default rather than an error.
    EXPECT_EQ(model_context_tokens(home.path() / "missing.gguf"), kDefaultContextTokens);
    zevo::testing::write_text(
        home.path() / "m.gguf",
        GgufWriter().str("general.architecture", "qwen2").u32("qwen2.context_length", 512).bytes());
    // This path gave the default two checks earlier, so the answer follows the file's present
    // content and not an earlier result for the same name.
    EXPECT_EQ(model_context_tokens(home.path() / "m.gguf"), 512u);
}
