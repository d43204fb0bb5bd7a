/*
 * Wraps the BLAKE3 C library: a hasher object takes input in pieces and yields a digest, and the
 * one-shot functions build such an object, feed it once and finalize it. Text inputs are first
 * viewed as bytes, so both forms give the same hash. The C state lives in a raw byte buffer inside
 * the object and is wiped on destruction. The secret keyed hash works on a bare C state instead,
 * and the file hash chooses between mapping and reading.
 */
#include "crypto/blake3.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "base/stack_scrub.hpp"

extern "C" {
#include "blake3.h"
}

namespace zevo::crypto {
namespace {
// The class keeps its state as raw bytes, so the C struct is reached by a cast; the asserts in the
// constructor make sure the buffer is large and aligned enough.
blake3_hasher* state_of(unsigned char* raw) { return reinterpret_cast<blake3_hasher*>(raw); }
const blake3_hasher* state_of(const unsigned char* raw) {
    return reinterpret_cast<const blake3_hasher*>(raw);
}
std::span<const std::uint8_t> view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

static_assert(BLAKE3_KEY_BYTES == BLAKE3_KEY_LEN && BLAKE3_DIGEST_BYTES == BLAKE3_OUT_LEN);

Blake3Hasher::Blake3Hasher() {
    static_assert(sizeof(blake3_hasher) <= sizeof(state_));
    static_assert(alignof(blake3_hasher) <= 8);
    blake3_hasher_init(state_of(state_));
}

Blake3Hasher Blake3Hasher::keyed(Blake3KeyView key) {
    // The constructor has already set up a plain state; the keyed init replaces it, so it must
    // come before any update.
    Blake3Hasher h;
    blake3_hasher_init_keyed(state_of(h.state_), key.data());
    return h;
}

Blake3Hasher::~Blake3Hasher() { sodium_memzero(state_, sizeof(state_)); }

Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) {
    // Copies just the C struct at the front of the 2048-byte buffer; the bytes behind it are never
    // initialized.
    std::memcpy(state_, other.state_, sizeof(blake3_hasher));
}

Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
    if (this != &other) std::memcpy(state_, other.state_, sizeof(blake3_hasher));
    return *this;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
    if (!data.empty()) blake3_hasher_update(state_of(state_), data.data(), data.size());
    return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view data) { return update(view(data)); }

Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest out{};
    blake3_hasher_finalize(state_of(state_), out.data(), out.size());
    return out;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
    if (!out.empty()) blake3_hasher_finalize(state_of(state_), out.data(), out.size());
}

void Blake3Hasher::reset() { blake3_hasher_reset(state_of(state_)); }

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) {
    return Blake3Hasher().update(data).finalize();
}

Blake3Digest blake3_hash(std::string_view data) { return blake3_hash(view(data)); }

Blake3Digest blake3_keyed_hash(Blake3KeyView key, std::span<const std::uint8_t> data) {
    return Blake3Hasher::keyed(key).update(data).finalize();
}

Blake3Digest blake3_keyed_hash(Blake3KeyView key, std::string_view data) {
    return blake3_keyed_hash(key, view(data));
}

void blake3_keyed_hash_secret(Blake3KeyView key, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t, BLAKE3_DIGEST_BYTES> out) {
    // Declared first, so it is destroyed last, after the hash calls below have returned and the
    // state has been wiped.
    base::StackScrub scrub(true);
    blake3_hasher state;
    blake3_hasher_init_keyed(&state, key.data());
    if (!data.empty()) blake3_hasher_update(&state, data.data(), data.size());
    blake3_hasher_finalize(&state, out.data(), out.size());
    sodium_memzero(&state, sizeof state);
}

Result<Blake3Digest> blake3_hash_file(const std::filesystem::path& path) {
    using R = Result<Blake3Digest>;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return R::fail("cannot open " + path.string() + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Blake3Hasher hasher;
    struct stat st {};
    // An empty file skips the mapping, since mmap refuses length 0; it reaches the read loop,
    // whose first read returns 0, and gets the hash of empty input. Non-regular files go there
    // too.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            ::madvise(map, size, MADV_SEQUENTIAL);
            hasher.update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size));
            ::munmap(map, size);
            return hasher.finalize();
        }
    }
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before it took any bytes, so trying again loses
            // nothing.
            if (errno == EINTR) continue;
            return R::fail("cannot read " + path.string() + ": " + std::strerror(errno));
        }
        // A read may return fewer bytes than asked for; what lies after the first n may be left
        // from an earlier piece.
        hasher.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
    }
    return hasher.finalize();
}

}  // namespace zevo::crypto
