#!/usr/bin/env bash
# Sets up, builds, and runs the built-in demo: a host simulator serves generated images,
# and the worker labels them with a generated classifier, reporting to the simulator.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build"
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/work" "$demo/images"

"$build/mlworker" version
"$build/make_demo_images" --out "$demo/images" --count 9 --size 96 --classes red,green,blue
"$build/make_test_model" --dir "$demo/data/models/user/colours" --size 224 --mean 127.5 --std 127.5 \
  --input input:0 --labels red,green,blue,bright,dark --model-name "Colours (demo)"

"$build/host_simulator" --images "$demo/images" --url-file "$demo/host.json" &
host_pid=$!
trap 'kill $host_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$demo/host.json" ] && break; sleep 0.1; done

# The request, built from the simulator's address (no Python needed).
host_json=$(cat "$demo/host.json")
base_url=$(sed -E 's/.*"baseUrl": "([^"]*)".*/\1/' <<<"$host_json")
job_control=$(sed -E 's/.*"job_control": (\{.*\}\})\}$/\1/' <<<"$host_json")
cat > "$demo/request.json" <<JSON
{"job_control": $job_control,
 "baseUrl": "$base_url",
 "work_dir": "$demo/work",
 "user_data_dir": "$demo/data",
 "model_dir": "colours",
 "images": [1, 2, 3, 4, 5, 6, 7, 8, 9],
 "top": 2,
 "min_confidence": 0.1,
 "output_file": "$demo/labels.json"}
JSON

echo "--- mlworker label_image $demo/request.json"
"$build/mlworker" label_image "$demo/request.json"
sleep 0.2
echo "--- label result file ($demo/labels.json):"
cat "$demo/labels.json"
echo
