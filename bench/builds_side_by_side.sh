#!/usr/bin/env bash
# Two builds of the worker side by side on the full-size Inception v3 stand-in, in
# interleaved pairs (A B, B A, ...), so that a drift of the machine weighs on both alike:
# a short retrain (download, caching, 20 steps, export) and a labelling job, each with the
# bottleneck store on, so that each job also works out its graph's digest. Prints each
# job's wall time and peak resident memory.
# A job that fails (a host sees a failure report, the exit status stays 0) stops the run:
# its time would be the protocol's 60-second pause, not the work. Each run splits the
# images at random (the split hashes paths below a run directory of a random name), so
# too few images leave a label without validation images now and then.
# Usage: bench/builds_side_by_side.sh BUILD_A BUILD_B [image count] [pairs]   (default: 150 3)
set -euo pipefail
. "$(dirname "$0")/../scripts/host_simulator.sh"
a=$(cd "$1" && pwd)
b=$(cd "$2" && pwd)
count=${3:-150}
pairs=${4:-3}
run=$(mktemp -d "${TMPDIR:-/tmp}/side_by_side_XXXXXX")
trap 'kill $host_pid 2>/dev/null || true; rm -rf "$run"' EXIT
mkdir -p "$run/work"
"$a/make_demo_images" --out "$run/images" --count "$count" --size 400 --classes red,green,blue >/dev/null
"$a/make_base_networks" --out "$run/models" --architectures inception_v3 --full-size >/dev/null 2>&1
start_host "$a" "$run"

measure() { awk '/Elapsed \(wall clock\)/ { n = split($NF, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; w = s }
                 /Maximum resident/ { m = $NF / 1024 } END { printf "%7.2f s %6d MiB", w, m }' "$1"; }

# failed LOG: whether the job whose standard error is LOG ended with a failure.
failed() { grep -q '^FATAL:\|the job ended with' "$1"; }

# job BUILD NAME: a retrain into its own data directory, then labelling every image.
job() {
  local data="$run/data_$2"
  rm -rf "$data"
  write_request "$1" "$run" model "$run/images/sets.json" '"how_many_training_steps": 20, "bottleneck_store": true'
  sed -i "s|\"user_data_dir\": \"[^\"]*\"|\"user_data_dir\": \"$data\"|" "$run/retrain.json"
  if ! /usr/bin/time -v "$1/mlworker" retrain "$run/retrain.json" >"$run/$2.retrain.out" 2>"$run/$2.retrain.log" ||
    failed "$run/$2.retrain.log"; then
    echo "retrain $2 failed:" >&2; grep -m3 '^FATAL:\|ended with' "$run/$2.retrain.log" >&2; exit 1
  fi
  cat >"$run/$2.label.json" <<JSON
{"job_control": $job_control, "baseUrl": "$base_url", "work_dir": "$run/work", "user_data_dir": "$data",
 "model_dir": "model", "images": [$(seq -s, 1 "$count")], "output_file": "$run/$2.labels.json", "bottleneck_store": true}
JSON
  if ! /usr/bin/time -v "$1/mlworker" label_image "$run/$2.label.json" >"$run/$2.label.out" 2>"$run/$2.label.log" ||
    failed "$run/$2.label.log"; then
    echo "label $2 failed:" >&2; grep -m3 '^FATAL:\|ended with' "$run/$2.label.log" >&2; exit 1
  fi
  echo "$2  retrain $(measure "$run/$2.retrain.log")   label $(measure "$run/$2.label.log")"
}

echo "$count images 400x400, full-size Inception v3 stand-in, $(nproc) cores, $(lscpu | sed -nE 's/^Model name: +//p')"
for ((i = 0; i < pairs; i++)); do
  if ((i % 2 == 0)); then job "$a" A; job "$b" B; else job "$b" B; job "$a" A; fi
done
