#!/usr/bin/env bash
# Wall time per phase of a real retrain with default settings: N generated images (three
# colour classes) and the full-size Inception v3 stand-in (the real layer shapes), served
# by the host simulator. Phases are read off the job-control reports as they arrive.
# Usage: bench/retrain_phases.sh [build dir] [image count]   (default: build 1000)
set -euo pipefail
. "$(dirname "$0")/../scripts/host_simulator.sh"
build=$(cd "${1:-build}" && pwd)
count=${2:-1000}
run=$(mktemp -d "${TMPDIR:-/tmp}/retrain_phases_XXXXXX")
trap 'kill $host_pid 2>/dev/null || true; rm -rf "$run"' EXIT
mkdir -p "$run/work"
"$build/make_demo_images" --out "$run/images" --count "$count" --size 96 --classes red,green,blue >/dev/null 2>&1
"$build/make_base_networks" --out "$run/models" --architectures inception_v3 --full-size >/dev/null 2>&1
start_host "$build" "$run" "$run/reports"
write_request "$build" "$run" phases "$run/images/sets.json"
start=$(date +%s.%N)
/usr/bin/time -v "$build/mlworker" retrain "$run/retrain.json" >"$run/retrain.out" 2>"$run/retrain.log" ||
  { echo "retrain failed:"; tail -5 "$run/retrain.log"; exit 1; }
end=$(date +%s.%N)
sleep 0.5
# The first report of each phase marks its start.
first() { grep -m1 -E "$1" "$run/reports" | cut -d' ' -f1; }
download=$(first '"Downloading model..."')
fetch=$(first 'images retrieved')
caching=$(first 'training files created')
training=$(first '"Step ')
writing=$(first '"Writing model..."')
phase() { awk -v a="$1" -v b="$2" -v name="$3" 'BEGIN { printf "%-34s %8.1f s\n", name, b - a }'; }
echo "$count images, full-size Inception v3 stand-in, default settings"
phase "$start" "$download" "start to download"
phase "$download" "$fetch" "base network download + extraction"
phase "$fetch" "$caching" "image download (until the 1st cached)"
phase "$caching" "$training" "bottleneck caching"
phase "$training" "$writing" "training (4000 steps) + final test"
phase "$writing" "$end" "export"
phase "$start" "$end" "whole run"
grep -E "Final test accuracy|Maximum resident" "$run/retrain.log" | sed 's/^[[:space:]]*//; s/^INFO:mlworker://'
