// Linux: the system and the architecture this binary was built for, in Go's names. Posting
// input and grabbing the screen through the X server needs no permission of the user.
#include "base/host_identity.h"

// Go's names of the architectures Debian builds for.
#if defined(__x86_64__)
#define KELTO_GO_ARCH "amd64"
#elif defined(__aarch64__)
#define KELTO_GO_ARCH "arm64"
#elif defined(__i386__)
#define KELTO_GO_ARCH "386"
#elif defined(__arm__)
#define KELTO_GO_ARCH "arm"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define KELTO_GO_ARCH "ppc64le"
#elif defined(__s390x__)
#define KELTO_GO_ARCH "s390x"
#elif defined(__riscv) && __riscv_xlen == 64
#define KELTO_GO_ARCH "riscv64"
#elif defined(__mips64) && defined(__MIPSEL__)
#define KELTO_GO_ARCH "mips64le"
#elif defined(__loongarch64)
#define KELTO_GO_ARCH "loong64"
#else
#error "unknown processor architecture: add its Go name here"
#endif

namespace kelto {

const hostIdentity& thisHost() {
  static constexpr hostIdentity kLinux{
      .os = "linux",
      .arch = KELTO_GO_ARCH,
      .clientOS = "linux/" KELTO_GO_ARCH,
      .inputPermission = "",
      .screenPermission = "",
      .privacyUnavailable = "Modo privacidade ainda não disponível nesta plataforma",
  };
  return kLinux;
}

}  // namespace kelto
