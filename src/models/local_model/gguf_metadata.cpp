/*
 * Pulls the architecture name and the trained context length out of a GGUF header by walking its
 * key-value section once, front to back. read_gguf_metadata checks the fixed header, then loops
 * over the pairs: the values it wants are read, and skip_value steps over the others, recursing
 * through skip_array for nested arrays. All helpers share one Reader, which must stand exactly at
 * the next item after each successful call. A length that runs past the Reader's limit ends in an
 * error before it is followed.
 */
#include "models/local_model/gguf_metadata.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace zevo::models::local_model {

namespace fs = std::filesystem;

namespace {

// Value types of the format.
enum : std::uint32_t {
    // These numbers are stored in the file, so the order is fixed: kU8 is 0, kString 8, kArray 9
    // and kF64 12.
    kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64,
};

// Bytes of a fixed-size value type, or 0 for strings, arrays and unknown types.
std::uint64_t scalar_size(std::uint32_t type) {
    switch (type) {
        case kU8: case kI8: case kBool: return 1;
        case kU16: case kI16: return 2;
        case kU32: case kI32: case kF32: return 4;
        case kU64: case kI64: case kF64: return 8;
        default: return 0;
    }
}

// Leaves out kBool and the floats, so a context length stored as one of those is skipped like any
// unrelated value.
bool is_integer(std::uint32_t type) {
    return type == kU8 || type == kI8 || type == kU16 || type == kI16 || type == kU32 || type == kI32 ||
           type == kU64 || type == kI64;
}

// Reads the file front to back through one buffer; a skip past the buffer
// seeks. Every read and skip is checked against the file's size.
class Reader {
public:
    Reader(std::ifstream& in, std::uint64_t size) : in_(in), size_(size), buf_(64 * 1024) {}

    // Cannot wrap below zero: read and skip compare n with this value before they move pos_.
    std::uint64_t left() const { return size_ - pos_; }

    bool read(void* out, std::size_t n) {
        if (n > left()) return false;
        auto* dst = static_cast<char*>(out);
        while (n > 0) {
            // The size check has already passed here, so a failed refill means the file delivered
            // fewer bytes than size_ promised.
            if (at_ == len_ && !refill()) return false;
            const std::size_t take = std::min(n, len_ - at_);
            std::memcpy(dst, buf_.data() + at_, take);
            at_ += take;
            pos_ += take;
            dst += take;
            n -= take;
        }
        return true;
    }
    // Copies the file's bytes straight into value, so the host's byte order has to match the
    // file's.
    template <class T>
    bool get(T& value) {
        return read(&value, sizeof value);
    }
    bool skip(std::uint64_t n) {
        if (n > left()) return false;
        // A skip that ends inside the buffer only moves at_, which keeps walking many short
        // strings cheap.
        if (n <= len_ - at_) {
            at_ += n;
        } else {
            // A refill that hit the end of the file leaves the stream in a failed state, in which
            // seekg would do nothing. The stream stands behind the buffered bytes, not at pos_, so
            // the target is absolute: pos_ 100 and n 70000 seek to 70100.
            in_.clear();
            in_.seekg(static_cast<std::streamoff>(pos_ + n));
            if (!in_) return false;
            // Empties the buffer, whose bytes belong to the old place, so the next read refills
            // from the new one.
            at_ = len_ = 0;
        }
        pos_ += n;
        return true;
    }

private:
    bool refill() {
        in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        // A short read at the end of the file is normal; only zero bytes count as failure.
        len_ = static_cast<std::size_t>(in_.gcount());
        at_ = 0;
        return len_ > 0;
    }

    std::ifstream& in_;
    std::uint64_t size_;
    // File offset of the next unread byte; the bytes from at_ up to len_ in buf_ are the ones that
    // follow it.
    std::uint64_t pos_ = 0;
    std::vector<char> buf_;
    std::size_t at_ = 0;
    std::size_t len_ = 0;
};

const char* const kPastEnd = "GGUF üst verisi dosya sonunu (ya da okuma sınırını) aşıyor";

Status skip_value(Reader& r, std::uint32_t type, int depth);

Status skip_string(Reader& r) {
    std::uint64_t n = 0;
    if (!r.get(n) || !r.skip(n)) return Status::fail(kPastEnd);
    return Status::success();
}

Status skip_array(Reader& r, int depth) {
    // A top-level value has depth 0, so depths 0 to 7 pass and an array at depth 8 fails. This
    // bounds the recursion on a damaged file.
    if (depth >= kMaxGgufArrayDepth) return Status::fail("GGUF dizileri çok derin");
    std::uint32_t type = 0;
    std::uint64_t count = 0;
    if (!r.get(type) || !r.get(count)) return Status::fail(kPastEnd);
    if (const auto size = scalar_size(type)) {
        // Dividing first keeps count * size from overflowing: with 80 bytes left and size 8, a
        // count up to 10 goes on to the skip.
        if (count > r.left() / size || !r.skip(count * size)) return Status::fail(kPastEnd);
        return Status::success();
    }
    // A string takes at least its 8-byte length, an array its 12-byte head.
    if (count > r.left() / 8) return Status::fail(kPastEnd);
    // Elements without a fixed size are walked one by one, as each carries its own length. An
    // unknown element type fails on the first element.
    for (std::uint64_t i = 0; i < count; ++i)
        if (auto st = skip_value(r, type, depth + 1); !st) return st;
    return Status::success();
}

Status skip_value(Reader& r, std::uint32_t type, int depth) {
    if (const auto size = scalar_size(type)) return r.skip(size) ? Status::success() : Status::fail(kPastEnd);
    if (type == kString) return skip_string(r);
    if (type == kArray) return skip_array(r, depth);
    return Status::fail("bilinmeyen GGUF değer türü " + std::to_string(type));
}

// An integer value as a non-negative count; none for negative values.
Result<std::optional<std::uint64_t>> read_count(Reader& r, std::uint32_t type) {
    using R = Result<std::optional<std::uint64_t>>;
    // The caller has checked is_integer, so size is at least 1 and raw[size - 1] below is valid.
    const auto size = scalar_size(type);
    unsigned char raw[8] = {};
    if (!r.read(raw, size)) return R::fail(kPastEnd);
    const bool is_signed = type == kI8 || type == kI16 || type == kI32 || type == kI64;
    // The last byte is the highest one and holds the sign. A negative value is a successful read
    // with no count, not an error.
    if (is_signed && (raw[size - 1] & 0x80)) return std::optional<std::uint64_t>();
    std::uint64_t v = 0;
    // Builds the number from the highest byte down: the bytes 00 80 00 00 give 0x8000, which is
    // 32768.
    for (std::size_t i = size; i-- > 0;) v = (v << 8) | raw[i];
    return std::optional<std::uint64_t>(v);
}

Result<std::string> read_key(Reader& r) {
    std::uint64_t n = 0;
    if (!r.get(n) || n > r.left()) return Result<std::string>::fail(kPastEnd);
    // The format limits keys to 65535 bytes.
    if (n > 65535) return Result<std::string>::fail("GGUF anahtarı çok uzun");
    // Allocated only after both length checks, so a damaged length cannot ask for more than 65535
    // bytes.
    std::string key(static_cast<std::size_t>(n), '\0');
    if (!r.read(key.data(), key.size())) return Result<std::string>::fail(kPastEnd);
    return key;
}

constexpr std::string_view kContextSuffix = ".context_length";

}  // namespace

Result<GgufMetadata> read_gguf_metadata(const fs::path& path) {
    using R = Result<GgufMetadata>;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return R::fail(ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) return R::fail("dosya okunamadı");
    Reader r(in, std::min<std::uint64_t>(size, kMaxGgufMetadataBytes));

    char magic[4];
    std::uint32_t version = 0;
    std::uint64_t n_tensors = 0, n_kv = 0;
    if (!r.read(magic, 4) || !r.get(version) || !r.get(n_tensors) || !r.get(n_kv))
        return R::fail("GGUF başlığı eksik");
    if (std::memcmp(magic, "GGUF", 4) != 0) return R::fail("GGUF imzası yok");
    if (version < 2 || version > 3) return R::fail("desteklenmeyen GGUF sürümü " + std::to_string(version));
    // A key-value pair takes at least 12 bytes (key length and type).
    if (n_kv > r.left() / 12) return R::fail("GGUF sayıları dosya boyutunu aşıyor");

    GgufMetadata meta;
    // Context lengths seen before the architecture was known, by key.
    std::vector<std::pair<std::string, std::uint64_t>> lengths;
    // Looks up the full key for the current architecture. It runs after every pair, so the two
    // keys may come in either order: "qwen2.context_length" is held in lengths until
    // "general.architecture" names qwen2.
    auto known = [&]() -> std::optional<std::uint64_t> {
        if (meta.architecture.empty()) return std::nullopt;
        const std::string want = meta.architecture + std::string(kContextSuffix);
        for (const auto& [key, value] : lengths)
            if (key == want) return value;
        return std::nullopt;
    };
    for (std::uint64_t i = 0; i < n_kv && !meta.context_length; ++i) {
        auto key = read_key(r);
        if (!key) return R::fail(key.error());
        std::uint32_t type = 0;
        if (!r.get(type)) return R::fail(kPastEnd);
        if (*key == "general.architecture" && type == kString) {
            std::uint64_t n = 0;
            if (!r.get(n) || n > r.left()) return R::fail(kPastEnd);
            if (n <= kMaxGgufArchitectureBytes) {
                meta.architecture.assign(static_cast<std::size_t>(n), '\0');
                if (!r.read(meta.architecture.data(), meta.architecture.size())) return R::fail(kPastEnd);
            } else if (!r.skip(n)) {
                return R::fail(kPastEnd);
            }
        } else if (key->ends_with(kContextSuffix) && is_integer(type)) {
            auto value = read_count(r, type);
            if (!value) return R::fail(value.error());
            // The cap of 16 bounds the memory a file with many such keys can take; later ones are
            // read and dropped.
            if (*value && lengths.size() < 16) lengths.emplace_back(std::move(*key), **value);
        } else if (auto st = skip_value(r, type, 0); !st) {
            return R::fail(st.error());
        }
        meta.context_length = known();
    }
    // Running out of pairs is still a success, so either field can be unset.
    return meta;
}

}  // namespace zevo::models::local_model
