#!/usr/bin/env bash
# Sanitizer suites. Usage: scripts/sanitize.sh [address|thread|all]   (default: all)
#   address: ASan + UBSan (build-asan) over the unit and process-level tests, browser tests
#            excluded (label "browser").
#   thread:  TSan (build-tsan) over the tests labelled "tsan": the concurrency-heavy ones.
# Each suite builds only what its tests need. A sanitizer report from any of our processes fails
# the suite, also from a child process whose exit status a test does not look at: every report
# is written to <build>/sanitizer-reports/ and printed at the end.
# Environment: KELTO_JOBS (build and test jobs, default nproc), KELTO_SANITIZE_CTEST_ARGS (extra
# ctest arguments, e.g. "-R Chan").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-all}
jobs=${KELTO_JOBS:-$(nproc)}
read -r -a extra_ctest <<<"${KELTO_SANITIZE_CTEST_ARGS:-}"

# Test folders whose tests carry the "tsan" label; the TSan build compiles only these.
tsan_dirs=(tests/unit tests/core tests/control tests/capture tests/rtc tests/video tests/clipboard
  tests/session tests/net tests/agent)

# Starts each suite with an empty report folder; prints the reports and fails if there are any.
reset_reports() {
  rm -rf "$1/sanitizer-reports"
  mkdir -p "$1/sanitizer-reports"
}
check_reports() {
  local dir=$1/sanitizer-reports
  if compgen -G "$dir/*" >/dev/null; then
    for f in "$dir"/*; do
      echo "==== $f"
      cat "$f"
    done
    echo "sanitize: reports in $dir" >&2
    return 1
  fi
}

run_address() {
  local b=build-asan
  cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELTO_SANITIZE=address >/dev/null || return 1
  # A failed build fails the suite here: the callers' "||" keeps errexit from stopping us.
  cmake --build "$b" -j "$jobs" || return 1
  reset_reports "$b"
  local status=0
  ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$root/$b/sanitizer-reports/asan" \
    LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$root/$b/sanitizer-reports/ubsan" \
    ctest --test-dir "$b" --output-on-failure -j "$jobs" --timeout 600 -LE browser \
    "${extra_ctest[@]}" || status=$?
  check_reports "$b" || status=1
  return "$status"
}

run_thread() {
  local b=build-tsan
  # -O1: TSan runs several times faster than at -O0 and still gives exact stacks.
  cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DKELTO_SANITIZE=thread >/dev/null || return 1
  # The session test drives the real binary, which no test folder builds itself.
  cmake --build "$b" -j "$jobs" --target "${tsan_dirs[@]/%//all}" kelto-desk-core || return 1
  reset_reports "$b"
  # Not under TSan: the corpus replays (single-threaded parsers, run under ASan).
  local skip='^fuzz_replay_'
  local status=0
  TSAN_OPTIONS="suppressions=$root/scripts/sanitizers/tsan.supp:second_deadlock_stack=1:history_size=4:log_path=$root/$b/sanitizer-reports/tsan" \
    ctest --test-dir "$b" --output-on-failure -j "$jobs" --timeout 600 -L tsan \
    -LE browser -E "$skip" "${extra_ctest[@]}" || status=$?
  check_reports "$b" || status=1
  return "$status"
}

case "$mode" in
  address) run_address ;;
  thread) run_thread ;;
  all)
    status=0
    run_address || status=1
    run_thread || status=1
    exit "$status"
    ;;
  *)
    echo "usage: $0 [address|thread|all]" >&2
    exit 2
    ;;
esac
