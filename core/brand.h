// The brand token a computer registers under, and the device credential file that keeps the id
// and key the management panel issued for one pair of panel origin and brand token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelto::core {

// 6 to 64 bytes, each an ASCII letter, digit, "-" or "_".
bool isValidToken(std::string_view token);

// The brand token carried by an executable's file name ("suporte-<token>", "support_<token>",
// ...), in lower case; empty when the name carries none. `path` may be a whole path.
std::string brandTokenFromExeName(std::string_view path);

// TARVO_CLIENT_TOKEN, else TARVO_BRAND_TOKEN, else the running executable's name: the first
// valid token, or empty.
std::string brandTokenFromExeOrEnv();

// The user's configuration and cache folders (platform conventions); empty when unknown.
std::string userConfigDir();
std::string userCacheDir();

// <baseDir>/Kelto-Tarvo/desktop-devices/<sha256 hex of origin + LF + token>.json, the origin
// trimmed of white space and trailing "/". Empty when the base is empty, the origin blank or
// the token invalid.
std::string desktopDeviceCredentialPath(std::string_view baseDir, std::string_view panelOrigin,
                                        std::string_view token);

// The contents of a credential file.
struct deviceCred {
  std::int64_t id = 0;
  std::string key;  // trimmed
};

// The text of a credential file: a credential when it is one JSON object whose "id" is positive
// and whose "key" is not blank (the key comes back trimmed), else none.
std::optional<deviceCred> parseDeviceCred(std::string_view text);
// {"id":..,"key":..} with the key trimmed, and a line feed.
std::string encodeDeviceCred(const deviceCred& cred);

// Reads a credential file; none when it is missing, unreadable, not a regular file (a link, a
// folder, a pipe), over 64 KiB, not JSON, or its id is not positive or its key blank.
std::optional<deviceCred> readDeviceCred(const std::string& path);

// Replaces the file whole and atomically with {"id":..,"key":..} and a line feed, permissions
// 0600: the text goes to a private temporary file in the same folder, which is synced and then
// renamed over the old file.
Status writeDeviceCred(const std::string& path, const deviceCred& cred);

}  // namespace kelto::core
