#pragma once
// Secret key files of the data folder, owner-only. A key file is read when it
// is well-formed; a malformed one is kept aside as "{name}.bad-{unix secs}"
// and a new key takes its place. A new file is written privately under a
// temporary name and linked into place without replacing anything, so when
// several first users race, all of them end up with the one key that won.
// A symbolic link, a file that is not a regular file or a file owned by
// another user is refused (the error names the cause).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crypto/hybrid.hpp"

namespace zevo::shards {

namespace fs = std::filesystem;

struct SecretFileKind {
    // True when the bytes are a usable key.
    std::function<bool(std::string_view bytes)> valid;
    // The bytes of a fresh key.
    std::function<std::string()> generate;
};

// The key bytes of `dir / name`, created when missing or malformed. The error
// is the system's message (or the refusal's cause).
Result<std::string> load_or_create_secret_file(const fs::path& dir, std::string_view name, const SecretFileKind& kind);

// The key bytes of an existing, well-formed, owner-held file, else nothing.
// Never creates or moves anything.
std::optional<std::string> read_secret_file(const fs::path& path, const SecretFileKind& kind);

// The hybrid identity kept in `name` of the data folder (its secret byte
// form), created when missing; a malformed file is kept aside and replaced.
Result<crypto::SignerIdentity> load_or_create_hybrid_identity(std::string_view name);
// The public key of an existing, well-formed identity file; creates nothing.
std::optional<crypto::SignerPublicKey> read_hybrid_public_key(std::string_view name);

// Reads a small owner-held settings file that must not be writable by others:
// its lines, trimmed, without empty lines and lines starting with '#'. A
// missing file, or one that others could have written, gives no lines.
std::vector<std::string> read_owner_lines(const fs::path& path);

}  // namespace zevo::shards
