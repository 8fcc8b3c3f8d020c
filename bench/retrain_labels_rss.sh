#!/usr/bin/env bash
# Peak resident memory of the real binary retraining over many labels, a few tiny images
# each, with the small Inception v3 stand-in (2048 bottleneck values) served by the host
# simulator: two training steps, each evaluated. Validation and the final test take every
# entry, 5 % of the images each (a label of three images rarely has one in validation, so
# a drawn validation batch would end the run).
#
# Usage: bench/retrain_labels_rss.sh [build dir] [label counts...]   (default: build 100 1000 10000)
#   IMAGES_PER_LABEL=3       images listed under each label
#   LABELS_WITH_IMAGES=n     only the first n labels list images, the others none: the
#                            weights of every label at the cost of few images (training
#                            then takes every entry too, as a draw of an empty label ends
#                            the run); e.g. LABELS_WITH_IMAGES=10 ... 100000 for the ceiling
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
[ $# -gt 0 ] && shift
counts=("${@:-100 1000 10000}")
read -r -a counts <<<"${counts[*]}"
. "$(dirname "$0")/../scripts/host_simulator.sh"
per_label=${IMAGES_PER_LABEL:-3}

for labels in "${counts[@]}"; do
  with_images=${LABELS_WITH_IMAGES:-$labels}
  with_images=$((with_images < labels ? with_images : labels))
  train_batch_size=$([ "$with_images" -lt "$labels" ] && echo -1 || echo 100)
  images=$((with_images * per_label))
  run=$(mktemp -d "${TMPDIR:-/tmp}/retrain_labels_rss_XXXXXX")
  mkdir -p "$run/work"
  # A hundred distinct tiny images, linked under every further identifier: the tool
  # flushes each file it writes, and what the images show does not matter here.
  distinct=$((images < 100 ? images : 100))
  "$build/make_demo_images" --out "$run/images" --count "$distinct" --size 8 \
    --classes red,green,blue,yellow,cyan,magenta,white,black,stripes,checks >/dev/null 2>&1
  for ((id = distinct + 1; id <= images; id++)); do
    ln "$run/images/$(((id - 1) % distinct + 1)).jpg" "$run/images/$id.jpg"
  done
  # Label k lists the images k * per_label + 1 ... (k + 1) * per_label.
  awk -v labels="$labels" -v with_images="$with_images" -v per="$per_label" 'BEGIN {
    printf "{"
    for (k = 0; k < labels; k++) {
      printf "%s\"label%d\": [", (k ? ", " : ""), k
      if (k < with_images) for (i = 1; i <= per; i++) printf "%s%d", (i > 1 ? ", " : ""), k * per + i
      printf "]"
    }
    printf "}"
  }' >"$run/sets.json"
  "$build/make_base_networks" --out "$run/models" --architectures inception_v3 >/dev/null 2>&1
  start_host "$build" "$run"
  write_request "$build" "$run" rss "$run/sets.json" "\"how_many_training_steps\": 2, \"eval_step_interval\": 1,
    \"testing_percentage\": 5, \"validation_percentage\": 5, \"train_batch_size\": $train_batch_size,
    \"validation_batch_size\": -1"
  # A label whose images all fell into validation and testing ends the run at the first
  # training batch that draws it (after the failure's 60-second pause); the split
  # differs from run to run, so try again.
  for _ in 1 2 3 4 5; do
    /usr/bin/time -v "$build/mlworker" retrain "$run/retrain.json" >"$run/retrain.out" 2>"$run/retrain.log" || true
    grep -q "has no images in the category" "$run/retrain.log" || break
  done
  kill "$host_pid"
  wait "$host_pid" 2>/dev/null || true
  if ! grep -q "Final test accuracy" "$run/retrain.log"; then
    echo "retrain failed, see $run/retrain.log"
    exit 1
  fi
  n=$(sed -nE 's/.*Final test accuracy = .* \(N=([0-9]+)\).*/\1/p' "$run/retrain.log")
  peak=$(sed -nE 's/.*Maximum resident set size \(kbytes\): ([0-9]+).*/\1/p' "$run/retrain.log")
  elapsed=$(sed -nE 's/.*Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (.*)/\1/p' "$run/retrain.log")
  echo "$labels labels, $images images (final test N=$n): peak $((peak / 1024)) MiB, $elapsed"
  rm -rf "$run"
done
