#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and fuzzes each of them (or the ones
# named) for a set time, starting from the saved corpus in fuzz/corpus/<target>.
#
# Usage: scripts/fuzz.sh [-t seconds] [-m] [-l] [target...]
#   -t seconds  fuzzing time per target (default 60)
#   -m          merge the new inputs that add coverage into fuzz/corpus/<target>
#   -l          list the targets and exit
# New inputs are kept in build-fuzz/work/<target>; crashes, hangs and leaks go to
# build-fuzz/findings/<target>/. The exit status is 1 when any target found something.
# Targets whose inputs may be large (MAX_LEN in fuzz/CMakeLists.txt) get that -max_len.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
merge=0
list=0
while getopts "t:ml" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    m) merge=1 ;;
    l) list=1 ;;
    *) sed -n '2,12p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

mapfile -t all < <(sed -n 's/^kelto_add_fuzz_target(\([a-z_0-9]*\).*/\1/p' fuzz/CMakeLists.txt)
if ((list)); then
  printf '%s\n' "${all[@]}"
  exit 0
fi
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${all[@]}" | grep -qx "$t"; then
    echo "fuzz: unknown target $t (scripts/fuzz.sh -l lists them)" >&2
    exit 2
  fi
done

build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DKELTO_BUILD_TESTS=OFF
fi
ninja -C "$build" -j "${FUZZ_BUILD_JOBS:-2}" "${targets[@]/#/fuzz_}"

# Leak checking stays on; libFuzzer reports a leak as a finding.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

found=0
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/$t
  work=$build/work/$t
  findings=$build/findings/$t
  mkdir -p "$corpus" "$work" "$findings"
  opts=()
  [ -f "fuzz/dict/$t.dict" ] && opts=(-dict="fuzz/dict/$t.dict")
  # The target's MAX_LEN in fuzz/CMakeLists.txt, when its inputs may be larger than the default.
  maxlen=$(sed -n "s/^kelto_add_fuzz_target($t MAX_LEN \([0-9]*\).*/\1/p" fuzz/CMakeLists.txt)
  [ -n "$maxlen" ] && opts+=(-max_len="$maxlen")
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${opts[@]}" "$work" "$corpus" \
    >"$build/work/$t.log" 2>&1; then
    found=1
    echo "fuzz: $t found a problem; see $build/work/$t.log and $findings/" >&2
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*runtime error)" "$build/work/$t.log" | head -5 >&2 || true
  fi
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)" "$build/work/$t.log" || true
  if ((merge)); then
    "$build/bin/fuzz_$t" -merge=1 "${opts[@]}" "$corpus" "$work" >"$build/work/$t.merge.log" 2>&1
    echo "fuzz: $t corpus now holds $(find "$corpus" -type f | wc -l) inputs"
  fi
done
exit "$found"
