#!/usr/bin/env bash
# Images in flight against one image at a time, side by side in one run of this script,
# on the full-size Inception v3 stand-in with textured 400 x 400 JPEGs served by the host
# simulator, without the bottleneck store (every image computed):
#   the first retrain's caching pass of N images (a retrain of 10 training steps; the
#   pass alone timed from the host's reports), and labelling 300 and N images with the
#   model it trained; each in the order one, many, many, one, so that a drift of a
#   machine that others load weighs on both sides alike; on the whole machine, then
#   with the process limited to two CPUs (taskset -c 0,1). Wall time, CPU time (user +
#   system) and cores busy (CPU / wall); every labelling result must be the same bytes.
# Usage: bench/images_in_flight.sh [build dir] [image count]   (default: build 1000)
#   MANY=K    the number in flight of the "many" runs (default: the worker's own choice)
set -euo pipefail
. "$(dirname "$0")/../scripts/host_simulator.sh"
build=$(cd "${1:-build}" && pwd)
count=${2:-1000}
run=$(mktemp -d "${TMPDIR:-/tmp}/images_in_flight_XXXXXX")
trap 'kill $host_pid 2>/dev/null || true; rm -rf "$run"' EXIT
mkdir -p "$run/work"
"$build/make_demo_images" --out "$run/images" --count "$count" --size 400 --classes red,green,blue,stripes,checks \
  >/dev/null 2>&1
"$build/make_base_networks" --out "$run/models" --architectures inception_v3 --full-size >/dev/null 2>&1
start_host "$build" "$run" "$run/reports"

# The figures of one run from /usr/bin/time -v: wall seconds, CPU seconds.
wall() { awk '/Elapsed \(wall clock\)/ { n = split($NF, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$1"; }
cpu() { awk '/User time/ { u = $NF } /System time/ { s = $NF } END { print u + s }' "$1"; }

# job NAME WHO KIND REQUEST: one job, WHO (one or many) in flight, limited by $cpus.
job() {
  local setting=MLWORKER_IMAGES_IN_FLIGHT=1
  if [ "$2" = many ]; then setting=${MANY:+MLWORKER_IMAGES_IN_FLIGHT=$MANY}; fi
  env -u MLWORKER_IMAGES_IN_FLIGHT $setting $cpus /usr/bin/time -v "$build/mlworker" "$3" "$4" \
    >"$run/$1.out" 2>"$run/$1.log" || { echo "$1 failed:" >&2; tail -5 "$run/$1.log" >&2; exit 1; }
}

label_request() {
  cat >"$run/$1.json" <<JSON
{"job_control": $job_control, "baseUrl": "$base_url", "work_dir": "$run/work", "user_data_dir": "$run/data",
 "model_dir": "trained", "images": [$2], "output_file": "$run/$1.labels.json", "bottleneck_store": false}
JSON
}

# retrain_runs TAG: four first retrains (10 training steps), each in a fresh work
# directory; records per run: who, caching pass seconds (from the report after the 10th
# bottleneck to the first training step's), wall, CPU.
retrain_runs() {
  for who in one many many one; do
    n=$((n + 1))
    write_request "$build" "$run" trained "$run/images/sets.json" \
      '"bottleneck_store": false, "how_many_training_steps": 10, "eval_step_interval": 5'
    local mark pass
    mark=$(wc -l <"$run/reports")
    job "retrain_$n" "$who" retrain "$run/retrain.json"
    sleep 0.5
    pass=$(tail -n +"$((mark + 1))" "$run/reports" |
      awk '/training files created/ && !s { s = $1 } /Step / && !t { t = $1 } END { printf "%.2f", t - s }')
    echo "$who $pass $(wall "$run/retrain_$n.log") $(cpu "$run/retrain_$n.log")" >>"$run/retrain_$1.txt"
  done
}

# label_runs TAG IDS: four labelling jobs; records who, wall, CPU; the results must be
# the same bytes.
label_runs() {
  label_request "label_$1" "$2"
  local first=""
  for who in one many many one; do
    n=$((n + 1))
    job "label_$n" "$who" label_image "$run/label_$1.json"
    mv "$run/label_$1.labels.json" "$run/label_$n.labels.json"
    if [ -z "$first" ]; then first=$run/label_$n.labels.json; fi
    cmp -s "$first" "$run/label_$n.labels.json" || { echo "label $1: result $n differs from the first" >&2; exit 1; }
    echo "$who $(wall "$run/label_$n.log") $(cpu "$run/label_$n.log")" >>"$run/label_$1.txt"
  done
}

# summary FILE WHAT WALL_FIELD CPU_FIELD: the two runs of each side, averaged.
summary() {
  awk -v what="$2" -v wf="$3" -v cf="$4" '{ w[$1] += $wf; c[$1] += (cf ? $cf : 0); k[$1]++ }
    END {
      for (who in w) {
        if (cf) printf "  %-40s %-5s %8.2f s wall %8.2f s CPU %6.2f cores busy\n", what, who, w[who] / k[who], c[who] / k[who], c[who] / w[who];
        else printf "  %-40s %-5s %8.2f s wall\n", what, who, w[who] / k[who];
      }
      printf "  %-40s many / one wall %.3f\n", what, w["many"] / w["one"]
    }' "$1"
}

echo "$count textured 400x400 images, full-size Inception v3 stand-in, no bottleneck store; many = ${MANY:-chosen by the worker}"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
# The base network downloaded and a model trained, outside the timed runs.
write_request "$build" "$run" trained "$run/images/sets.json" '"bottleneck_store": false, "how_many_training_steps": 10'
"$build/mlworker" retrain "$run/retrain.json" >/dev/null 2>&1
n=0
for cpus in "" "taskset -c 0,1"; do
  tag=${cpus:+two}
  tag=${tag:-all}
  echo "${cpus:-the whole machine} (load before: $(cut -d' ' -f1-3 /proc/loadavg)):"
  retrain_runs "$tag"
  summary "$run/retrain_$tag.txt" "caching pass of $count" 2 0
  summary "$run/retrain_$tag.txt" "first retrain of $count (10 steps)" 3 4
  label_runs "300_$tag" "$(seq -s, 1 300)"
  summary "$run/label_300_$tag.txt" "label 300" 2 3
  label_runs "${count}_$tag" "$(seq -s, 1 "$count")"
  summary "$run/label_${count}_$tag.txt" "label $count" 2 3
  echo "  (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "every labelling result of each list is the same bytes"
