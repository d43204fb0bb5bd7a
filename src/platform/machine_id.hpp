#pragma once
// The machine's own identifier, the first source of the machine fingerprint.
// macOS: the "IOPlatformUUID" line of `/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice`.
// Linux: /etc/machine-id. An empty value counts as no identifier.
#include <optional>
#include <string>
#include <string_view>

namespace zevo::platform {

// The identifier, or nullopt when the platform gives none (or an empty one).
std::optional<std::string> platform_machine_id();

// The value of the first line containing "IOPlatformUUID": the part after the
// last '=', trimmed, with every '"' removed (possibly empty). nullopt when no
// line contains the key. Line ends "\n" and "\r\n".
std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output);

// Tests replace the identifier source; nullopt restores the platform's.
void set_machine_id_override(std::optional<std::optional<std::string>> value);

}  // namespace zevo::platform
