#!/usr/bin/env bash
# Builds every benchmark in Release (its own build folder) and runs them all: prints the table
# of figures with their limits, ratios and targets, and writes bench/results.json.
#
#   bench/run.sh [--quick] [--only name,name] [--no-build] [--build DIR] [--out FILE]
#
# --quick: short runs, one repetition (a smoke test, not figures to keep);
# --only: the programs named in bench/benchmarks.mjs; --no-build: use what is built.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
jobs=${KELTO_BENCH_JOBS:-2}
do_build=1
runner_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --quick) runner_args+=(--quick); shift ;;
    --only) runner_args+=(--only "$2"); shift 2 ;;
    --out) runner_args+=(--out "$2"); shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
runner_args+=(--build "$build")

if [[ $do_build == 1 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_BENCH=ON >/dev/null
  mapfile -t wanted < <(node bench/runner.mjs --targets "${runner_args[@]}" | sort -u)
  # A benchmark whose folder is not part of the build yet is skipped, not an error.
  mapfile -t known < <(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\): .*/\1/p' | sort -u)
  mapfile -t targets < <(comm -12 <(printf '%s\n' "${wanted[@]}") <(printf '%s\n' "${known[@]}"))
  for t in $(comm -23 <(printf '%s\n' "${wanted[@]}") <(printf '%s\n' "${known[@]}")); do
    echo "not in the build, skipped: $t" >&2
  done
  # No target named means nothing to build (ninja alone would build everything).
  if [[ ${#targets[@]} -gt 0 ]]; then
    ninja -C "$build" -j "$jobs" "${targets[@]}"
  fi
fi

# The runner's own checks (target parsing, ratios, the figure list) before any figure.
node --test bench/runner_test.mjs >/dev/null || { echo "bench/runner_test.mjs failed" >&2; exit 1; }

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exec node bench/runner.mjs "${runner_args[@]}"
