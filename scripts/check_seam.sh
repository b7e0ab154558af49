#!/usr/bin/env bash
# Checks the seam between shared and system-specific code. The product also builds for macOS, so
# a shared source file uses only interfaces macOS has too; what only Linux has lives in a file
# named *_linux.* (chosen by CMake), beside a *_darwin.* or *_posix.* counterpart.
#
# 1. Scans the product's sources (comments left out) and lists, as file:line, every file not
#    named *_linux.* that includes a Linux-only header or uses a Linux-only call or constant
#    (the lists below), and every shared file (not *_linux.*, *_darwin.*, mac_*, x11_*) that
#    chooses code by system with #if/#ifdef on a system macro. Also lists includes by a path
#    that climbs out of the file's folder ("../"), which would get round the layers the build
#    keeps apart (cmake/layers.cmake).
# 2. Compiles the shared sources of the base and media libraries, and every *_posix.cpp, with
#    clang in strict POSIX mode (_POSIX_C_SOURCE=200809L, no _GNU_SOURCE), so that glibc declares
#    no GNU extension they could lean on. libstdc++'s own headers need the GNU extensions and fail in
#    that mode; their errors are left aside and counted, any error in our files fails the check.
#    Without clang this step is skipped with a message.
#
# Exit status: 0 when the seam holds, 1 with the findings listed otherwise.
# Usage: scripts/check_seam.sh [--no-compile]
set -euo pipefail
cd "$(dirname "$0")/.."

compile=1
for arg in "$@"; do
  case "$arg" in
    --no-compile) compile=0 ;;
    *)
      echo "usage: scripts/check_seam.sh [--no-compile]" >&2
      exit 2
      ;;
  esac
done

# Folders of product code. tools/ holds the development services (JavaScript): a C or C++ file
# there would be scanned too.
product_dirs=(base core media rtc video net cliptransfer config input tools)

# Headers only Linux (or glibc) has, as written inside #include <...> or "...".
linux_headers=(
  'sys/eventfd\.h' 'sys/epoll\.h' 'sys/prctl\.h' 'sys/timerfd\.h' 'sys/signalfd\.h'
  'sys/inotify\.h' 'sys/fanotify\.h' 'sys/sendfile\.h' 'sys/sysinfo\.h' 'sys/vfs\.h'
  'sys/statfs\.h' 'sys/personality\.h' 'sys/fsuid\.h' 'sys/klog\.h' 'sys/auxv\.h'
  'sys/memfd\.h' 'sys/sysmacros\.h' 'linux/[^>"]*' 'asm/[^>"]*' 'gnu/[^>"]*'
  'netpacket/packet\.h' 'mntent\.h' 'malloc\.h' 'features\.h' 'endian\.h' 'byteswap\.h'
  'error\.h' 'pty\.h'
)

# Calls and constants only Linux (or glibc) has, matched as whole words.
linux_words=(
  # descriptors
  eventfd eventfd_read eventfd_write pipe2 dup3 accept4 'epoll_\w+' 'timerfd_\w+' signalfd
  'inotify_\w+' 'fanotify_\w+' memfd_create 'EFD_\w+' 'TFD_\w+' 'SFD_\w+' 'MFD_\w+' 'EPOLL\w+'
  'IN_CLOEXEC' 'IN_NONBLOCK' F_SETPIPE_SZ F_GETPIPE_SZ O_PATH O_TMPFILE O_DIRECT O_NOATIME
  # sockets
  SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL MSG_MORE MSG_CONFIRM MSG_ERRQUEUE MSG_ZEROCOPY
  sendmmsg recvmmsg mmsghdr UDP_SEGMENT UDP_GRO SOL_UDP POLLRDHUP SO_BINDTODEVICE SO_PEERCRED
  SO_PRIORITY SO_MARK SO_ZEROCOPY SO_TXTIME SO_BUSY_POLL TCP_USER_TIMEOUT TCP_QUICKACK TCP_CORK
  TCP_KEEPIDLE IP_MTU_DISCOVER 'IP_PMTUDISC_\w+' IP_RECVERR IPV6_RECVERR IP_FREEBIND
  IP_TRANSPARENT
  # files
  renameat2 RENAME_NOREPLACE RENAME_EXCHANGE statx copy_file_range sendfile vmsplice
  sync_file_range syncfs fallocate posix_fallocate posix_fadvise st_mtim st_atim st_ctim
  # processes, threads, time
  prctl 'PR_SET_\w+' 'PR_GET_\w+' gettid sched_setaffinity sched_getaffinity sched_getcpu
  pthread_setaffinity_np pthread_getattr_np pthread_tryjoin_np pthread_timedjoin_np
  pthread_cond_clockwait clock_nanosleep ppoll CLOCK_BOOTTIME CLOCK_MONOTONIC_COARSE
  CLOCK_REALTIME_COARSE get_nprocs sysinfo personality getauxval secure_getenv
  program_invocation_name program_invocation_short_name
  # memory and strings
  memfd mremap malloc_trim mallinfo malloc_usable_size explicit_bzero strchrnul memrchr
  mempcpy getrandom
  # build switches that ask for the GNU extensions
  _GNU_SOURCE __GLIBC__
)

# Paths only Linux has, inside string literals.
linux_paths=('/proc/' '/sys/')

# System macros whose #if/#ifdef would choose a back-end inside a shared file.
system_macros=(
  __linux__ __linux linux __gnu_linux__ __APPLE__ __MACH__ 'TARGET_OS_\w+' __unix__ __unix
  _WIN32 _WIN64 __FreeBSD__ __OpenBSD__ __NetBSD__ __ANDROID__ __GLIBC__
)

join() {
  local IFS='|'
  echo "$*"
}

# Non-empty lines of $1.
count_lines() {
  grep -c . <<<"$1" || true
}

mapfile -t sources < <(find "${product_dirs[@]}" -type d -name node_modules -prune -o -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
  -o -name '*.mm' -o -name '*.m' \) -print 2>/dev/null | sort)

findings=$(
  HEADERS="$(join "${linux_headers[@]}")" WORDS="$(join "${linux_words[@]}")" \
    PATHS="$(join "${linux_paths[@]}")" MACROS="$(join "${system_macros[@]}")" \
    perl -e '
    use strict;
    use warnings;
    my $headers = qr{^\s*#\s*include\s*[<"](?:$ENV{HEADERS})[>"]};
    my $words = qr{(?<![\w.>])($ENV{WORDS})(?!\w)};
    my $paths = qr{"(?:[^"\\\n]|\\.)*?($ENV{PATHS})};
    my $macros = qr{^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*(?<!\w)($ENV{MACROS})(?!\w)};
    my $climbs = qr{^\s*#\s*include\s*"[^"]*\.\./};
    for my $file (@ARGV) {
      my $base = $file =~ s{.*/}{}r;
      my $linuxFile = $base =~ /_linux\./;
      my $systemFile = $linuxFile || $base =~ /_darwin\./ || $base =~ /^(?:mac|x11)_/;
      open(my $fh, "<", $file) or die "$file: $!\n";
      local $/;
      my $text = <$fh>;
      close($fh);
      # Comments go, line breaks and string literals stay (a path is looked for inside them).
      $text =~ s{("(?:[^"\\\n]|\\.)*")|(\x27(?:[^\x27\\\n]|\\.)*\x27)|//[^\n]*|/\*(.*?)\*/}{
        defined $1 ? $1 : defined $2 ? $2 : defined $3 ? "\n" x ($3 =~ tr/\n//) : ""
      }gse;
      my $line = 0;
      for my $code (split /\n/, $text, -1) {
        ++$line;
        if ($code =~ $climbs) {
          print "$file:$line: includes by a relative path out of its folder\n";
        }
        if ($code =~ $macros && !$systemFile) {
          print "$file:$line: chooses code by system ($1) in a shared file\n";
        }
        next if $linuxFile;
        if ($code =~ $headers) {
          print "$file:$line: includes a Linux-only header: ", $code =~ s/^\s+|\s+$//gr, "\n";
          next;
        }
        my @found;
        push @found, $1 while $code =~ /$paths/g;
        push @found, $1 while $code =~ /$words/g;
        print "$file:$line: uses Linux-only ", join(", ", @found), "\n" if @found;
      }
    }' "${sources[@]}"
)

status=0
if [ -n "$findings" ]; then
  echo "check_seam: Linux-only code outside *_linux.* files, or system choices in shared files:"
  echo "$findings"
  status=1
else
  echo "check_seam: ${#sources[@]} source files scanned, no Linux-only code outside *_linux.*"
fi

if [ "$compile" = 1 ]; then
  if ! command -v clang++ >/dev/null 2>&1; then
    echo "check_seam: clang++ not found, strict POSIX compilation skipped"
  else
    mapfile -t strict < <(
      find base media -maxdepth 1 -name '*.cpp' ! -name '*_linux.cpp' ! -name '*_darwin.cpp'
      find "${product_dirs[@]}" -name '*_posix.cpp'
    )
    mapfile -t strict < <(printf '%s\n' "${strict[@]}" | sort -u)
    failed=0
    library_errors=0
    for src in "${strict[@]}"; do
      out=$(clang++ -std=c++20 -fsyntax-only -ferror-limit=0 -D_POSIX_C_SOURCE=200809L \
        -U_GNU_SOURCE -I. "$src" 2>&1) || true
      errors=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (fatal )?error:' <<<"$out" || true)
      ours=$(grep -v -E '^/[^ ]*/c\+\+/[0-9]+/' <<<"$errors" || true)
      if [ -n "$ours" ]; then
        echo "check_seam: $src does not compile with only the POSIX interfaces:"
        echo "$ours"
        failed=1
      fi
      library_errors=$((library_errors + $(count_lines "$errors") - $(count_lines "$ours")))
    done
    if [ "$failed" = 1 ]; then
      status=1
    else
      echo "check_seam: ${#strict[@]} files compile with only the POSIX interfaces" \
        "(${library_errors} errors inside libstdc++'s headers, which need _GNU_SOURCE, left aside)"
    fi
  fi
fi

exit "$status"
