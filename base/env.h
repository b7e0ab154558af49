// Settings come from environment variables only, read through envOr and envInt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

// Trims white space, strips leading and trailing backquotes, removes one pair of matching
// surrounding quotes (double or single), and trims again.
std::string sanitize(std::string_view value);

// The variable's value, unset reading as empty (no cleaning).
std::string getEnv(const char* name);
void setEnv(const char* name, std::string_view value);

// The cleaned value of a variable, or `fallback` when it is unset or blank.
std::string envOr(const char* name, std::string_view fallback);

// The cleaned value parsed as a decimal integer with an optional sign, or `fallback` when it is
// blank or does not parse in full.
std::int64_t envInt(const char* name, std::int64_t fallback);

// True for a variable that holds a secret no child process needs: the brand tokens
// (TARVO_CLIENT_TOKEN, TARVO_BRAND_TOKEN), the session invite token, and every proxy address
// (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and the like, in any letter case; NO_PROXY excepted),
// which may carry a user name and password.
bool secretForChildren(std::string_view name);

// The environment for a child process ("NAME=value" entries): this process's environment
// without the variables `secretForChildren` names.
std::vector<std::string> childEnvironment();

// The client OS reported when a session is created: TARVO_CLIENT_OS, by default this system's
// `thisHost().clientOS` ("darwin/amd64" on macOS, "linux/amd64" on a 64-bit x86 Linux).
std::string runtimeOS();

// Start-up default: sets TARVO_CLIENT_OS to `thisHost().clientOS` when it is blank.
void applyClientOSDefault();

}  // namespace kelto
