// macOS: the names the UI shell, the viewer, the signalling service and the panel know for a
// Mac, which the product serves as a 64-bit x86 machine ("amd64").
#include "base/host_identity.h"

namespace kelto {

const hostIdentity& thisHost() {
  static constexpr hostIdentity kDarwin{
      .os = "darwin",
      .arch = "amd64",
      .clientOS = "darwin/amd64",
      .inputPermission = "accessibility",
      .screenPermission = "screen-recording",
      .privacyUnavailable = "Modo privacidade ainda não disponível nesta plataforma",
  };
  return kDarwin;
}

}  // namespace kelto
