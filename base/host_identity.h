// How this system names itself to the programs it talks to: the UI shell's and the viewer's
// capabilities, the privacy answer, the session's client OS and the management panel's
// requests. One table per system: host_identity_darwin.cpp and host_identity_linux.cpp each
// define `thisHost`, and the build compiles the one of the system it builds for.
#pragma once

#include <string_view>

namespace kelto {

struct hostIdentity {
  // The operating system ("darwin", "linux").
  std::string_view os;
  // The processor architecture, named as Go names it ("amd64", "arm64").
  std::string_view arch;
  // The start-up default of TARVO_CLIENT_OS: os and arch joined by "/".
  std::string_view clientOS;
  // What the UI shell must have the user grant before input is posted and the screen is
  // captured; empty when the system asks for nothing.
  std::string_view inputPermission;
  std::string_view screenPermission;
  // The user text with which "privacy.status" says that privacy mode is not offered.
  std::string_view privacyUnavailable;
};

const hostIdentity& thisHost();

}  // namespace kelto
