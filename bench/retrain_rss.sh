#!/usr/bin/env bash
# Peak resident memory of the real binary retraining on N generated images (three colour
# classes) with the small Inception v3 stand-in served by the host simulator.
# Usage: bench/retrain_rss.sh [build dir] [image counts...]   (default: build 100 1000)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
[ $# -gt 0 ] && shift
counts=("${@:-100 1000}")
read -r -a counts <<<"${counts[*]}"
. "$(dirname "$0")/../scripts/host_simulator.sh"

for count in "${counts[@]}"; do
  run=$(mktemp -d "${TMPDIR:-/tmp}/retrain_rss_XXXXXX")
  mkdir -p "$run/work"
  "$build/make_demo_images" --out "$run/images" --count "$count" --size 96 --classes red,green,blue >/dev/null 2>&1
  "$build/make_base_networks" --out "$run/models" --architectures inception_v3 >/dev/null 2>&1
  start_host "$build" "$run"
  write_request "$build" "$run" rss "$run/images/sets.json" '"how_many_training_steps": 100, "eval_step_interval": 50'
  images=$(ls "$run/images" | grep -c '\.jpg$')
  /usr/bin/time -v "$build/mlworker" retrain "$run/retrain.json" >"$run/retrain.out" 2>"$run/retrain.log" ||
    { echo "retrain failed, see $run/retrain.log"; kill "$host_pid"; exit 1; }
  kill "$host_pid"
  wait "$host_pid" 2>/dev/null || true
  echo "$images images: $(grep -E 'Maximum resident' "$run/retrain.log" | sed 's/^[[:space:]]*//'), $(grep -E 'Elapsed' "$run/retrain.log" | sed 's/^[[:space:]]*//')"
  rm -rf "$run"
done
