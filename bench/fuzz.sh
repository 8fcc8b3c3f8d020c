#!/usr/bin/env bash
# Builds the fuzz targets (bench/fuzz/) into build-fuzz/ with clang, libFuzzer and the
# address and undefined-behaviour sanitizers, then runs each for a while.
#
# Usage: bench/fuzz.sh [seconds per target, default 10] [target...]   (targets: request,
#        model_json, labels, cancellation, json_round_trip, bottleneck, archive, image_header,
#        store_entry; all by default)
#
# Each target starts from its committed seed corpus, bench/fuzz/corpus/<name>/, which it
# only reads; what it finds goes to build-fuzz/corpus/<name>/ and crash, leak and time-out
# inputs to build-fuzz/artifacts/, so the checkout stays as it was. Prints the executions
# of each target; fails when any target found a fault. MLWORKER_WERROR=ON builds with
# warnings as errors, as CI does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MLWORKER_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-10}
[ $# -gt 0 ] && shift
all_targets=(request model_json labels cancellation json_round_trip bottleneck archive image_header store_entry)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

# The longest input worth trying: a little more than a large real one of its kind.
max_len() {
  case $1 in
    archive) echo 16384 ;;  # a gzip body this size can expand to some 16 MB
    cancellation) echo 4096 ;;
    *) echo 65536 ;;
  esac
}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMLWORKER_FUZZ=ON ${MLWORKER_WERROR:+-DMLWORKER_WERROR="$MLWORKER_WERROR"} >/dev/null
. "$root/scripts/quiet_build.sh"
quiet_build fuzz "$build" "${targets[@]/%/_fuzz}"

# The targets rewrite their input files on every run: in memory that costs microseconds,
# on a disk file system milliseconds. Their scratch directories live in one of ours,
# removed at the end, so that a target stopped by a finding leaves nothing behind.
scratch_parent=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch_parent=/dev/shm
fi
TMPDIR=$(mktemp -d "$scratch_parent/mlworker_fuzz.XXXXXX")
export TMPDIR
trap 'chmod -R u+rwx "$TMPDIR" 2>/dev/null; rm -rf "$TMPDIR"' EXIT

mkdir -p "$build/artifacts" "$build/logs"
failed=()
for name in "${targets[@]}"; do
  corpus=$build/corpus/$name
  log=$build/logs/$name.log
  mkdir -p "$corpus"
  status=0
  "$build/${name}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len="$(max_len "$name")" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$corpus" "$root/bench/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  coverage=$(sed -n 's/^#[0-9]*[[:space:]]*DONE[[:space:]]*cov: \([0-9]*\).*/\1/p' "$log")
  if ((status)); then
    failed+=("$name")
    echo "fuzz: $name FAILED (exit $status) after ${runs:-?} executions; log $log, input in $build/artifacts/"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz target:|.*runtime error)' "$log" | head -n 10 || true
  else
    echo "fuzz: $name ${runs} executions in ${seconds} s, ${coverage} edges covered," \
      "$(ls "$corpus" | wc -l) inputs found so far in $corpus"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: faults found by ${failed[*]}" >&2
  exit 1
fi
