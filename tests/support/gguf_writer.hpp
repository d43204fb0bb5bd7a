#pragma once
// The bytes of a small GGUF file for tests: a header and key-value pairs
// (no tensors), written the way the format lays them out.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::testing {

class GgufWriter {
public:
    explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

    GgufWriter& str(std::string_view key, std::string_view value) {
        begin(key, 8);
        text(value);
        return *this;
    }
    GgufWriter& u32(std::string_view key, std::uint32_t value) {
        begin(key, 4);
        raw(value);
        return *this;
    }
    GgufWriter& u64(std::string_view key, std::uint64_t value) {
        begin(key, 10);
        raw(value);
        return *this;
    }
    GgufWriter& i32(std::string_view key, std::int32_t value) {
        begin(key, 5);
        raw(value);
        return *this;
    }
    GgufWriter& strings(std::string_view key, const std::vector<std::string>& values) {
        begin(key, 9);
        raw(std::uint32_t{8});
        raw(std::uint64_t{values.size()});
        for (const auto& v : values) text(v);
        return *this;
    }
    GgufWriter& f32s(std::string_view key, std::uint64_t count) {
        begin(key, 9);
        raw(std::uint32_t{6});
        raw(count);
        kv_.append(count * 4, '\0');
        return *this;
    }
    // Any bytes after a key and its type (malformed values).
    GgufWriter& typed(std::string_view key, std::uint32_t type, std::string_view value_bytes) {
        begin(key, type);
        kv_.append(value_bytes);
        return *this;
    }
    // The file; `n_kv` overrides the count of pairs in the header.
    std::string bytes(std::int64_t n_kv = -1) const {
        std::string out = "GGUF";
        append(out, version_);
        append(out, std::uint64_t{0});
        append(out, static_cast<std::uint64_t>(n_kv < 0 ? count_ : n_kv));
        return out + kv_;
    }

    template <class T>
    static void append(std::string& out, T value) {
        char b[sizeof value];
        std::memcpy(b, &value, sizeof value);
        out.append(b, sizeof value);
    }

private:
    template <class T>
    void raw(T value) {
        append(kv_, value);
    }
    void text(std::string_view s) {
        raw(std::uint64_t{s.size()});
        kv_.append(s);
    }
    void begin(std::string_view key, std::uint32_t type) {
        text(key);
        raw(type);
        ++count_;
    }

    std::uint32_t version_;
    std::uint64_t count_ = 0;
    std::string kv_;
};

}  // namespace zevo::testing
