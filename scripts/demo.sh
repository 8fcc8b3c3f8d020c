#!/usr/bin/env bash
# Sets up, builds, and runs the built-in demo: a host simulator serves generated images
# of three colours and a stand-in base network; the worker retrains a classifier on
# them, reporting to the simulator, then labels fresh images of the same colours with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build"
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/work" "$demo/images"

"$build/mlworker" version
# Training images 1..99, and six fresh ones (another seed) served as 101..106. The split
# hashes each image's path in a run directory of random name, so a label's share of
# validation images varies run to run: 33 a label leave one without any in about one run
# of 500 (with 20 a label, about one in 30 failed).
"$build/make_demo_images" --out "$demo/images" --count 99 --size 96 --classes red,green,blue
"$build/make_demo_images" --out "$demo/fresh" --count 6 --size 96 --classes red,green,blue --seed 2
for i in 1 2 3 4 5 6; do cp "$demo/fresh/$i.jpg" "$demo/images/$((100 + i)).jpg"; done
"$build/make_base_networks" --out "$demo/models" --architectures inception_v3

. "$root/scripts/host_simulator.sh"
start_host "$build" "$demo" -
trap 'kill $host_pid 2>/dev/null || true' EXIT

# The requests, built from the simulator's address (no Python needed).
sets=$(cat "$demo/images/sets.json")
cat > "$demo/retrain.json" <<JSON
{"job_control": $job_control,
 "baseUrl": "$base_url",
 "bin_dir": "$build",
 "work_dir": "$demo/work",
 "user_data_dir": "$demo/data",
 "model_dir": "colours",
 "model_name": "Colours (demo)",
 "sets": $sets,
 "flags": {"model_server_url": "$base_url", "how_many_training_steps": 200, "eval_step_interval": 50,
           "testing_percentage": 20, "validation_percentage": 20, "learning_rate": 0.1}}
JSON
cat > "$demo/label.json" <<JSON
{"job_control": $job_control,
 "baseUrl": "$base_url",
 "work_dir": "$demo/work",
 "user_data_dir": "$demo/data",
 "model_dir": "colours",
 "images": [101, 102, 103, 104, 105, 106],
 "top": 1,
 "min_confidence": 0.0,
 "output_file": "$demo/labels.json"}
JSON

echo "--- mlworker retrain $demo/retrain.json"
"$build/mlworker" retrain "$demo/retrain.json" >"$demo/retrain.out" 2>"$demo/retrain.log"
echo "--- training log (summary):"
grep -E "Step [0-9]+: (Train|Validation) accuracy|Final test accuracy|^INFO:mlworker:Label " "$demo/retrain.log" |
  sed 's/^INFO:mlworker://'
echo "--- user model ($demo/data/models/user/colours):"
ls -l "$demo/data/models/user/colours"
cat "$demo/data/models/user/colours/model.json"
echo
echo "--- per-label figures: $demo/data/models/user/colours/metrics.json"
echo "--- training curves: $demo/data/models/user/colours/training (tensorboard --logdir reads them)"

echo "--- mlworker label_image $demo/label.json (fresh images: red, green, blue, red, green, blue)"
"$build/mlworker" label_image "$demo/label.json"
sleep 0.2
echo "--- label result file ($demo/labels.json):"
cat "$demo/labels.json"
echo
