#!/usr/bin/env bash
# What bottlenecks kept across runs buy, side by side in one run of this script, on the
# full-size Inception v3 stand-in with textured 400 x 400 JPEGs served by the host
# simulator (default settings: 4000 steps):
#   retrain N images without the store, then with it (its cost on a first run), then
#   again after adding 10 images (the second time), and that second run once more from a
#   copy of the same data directory with the library's histogram kernel
#   (MLWORKER_LIBRARY_HISTOGRAMS=1), with the final layer's runs in the inter-op pool
#   (MLWORKER_INTER_OP_POOL=1) and without keeping the training curves;
#   label the N images without the store and with an empty store, twice each in the order
#   off, empty, empty, off (its cost), then with the
#   retrain's entries and with the labelling's own (the second time); every result file
#   must be the same bytes;
#   label 5 images with and without the store (what the graph digest costs).
# Usage: bench/kept_bottlenecks.sh [build dir] [image count]   (default: build 1000)
#   SMALL=1   the small Inception stand-in instead (the same bottleneck size and training
#             step, a network that costs next to nothing: where the rest of a run goes)
#   RETRAIN_ONLY=1   the retrains alone (about a third of the time)
set -euo pipefail
. "$(dirname "$0")/../scripts/host_simulator.sh"
build=$(cd "${1:-build}" && pwd)
count=${2:-1000}
run=$(mktemp -d "${TMPDIR:-/tmp}/kept_bottlenecks_XXXXXX")
trap 'kill $host_pid 2>/dev/null || true; pkill -f "host_simulator --images $run/" || true; rm -rf "$run"' EXIT
mkdir -p "$run/work"
"$build/make_demo_images" --out "$run/first" --count "$count" --size 400 --classes red,green,blue,stripes,checks >/dev/null
"$build/make_demo_images" --out "$run/images" --count $((count + 10)) --size 400 --classes red,green,blue,stripes,checks >/dev/null
"$build/make_base_networks" --out "$run/models" --architectures inception_v3 $([ -n "${SMALL:-}" ] || echo --full-size) >/dev/null 2>&1
start_host "$build" "$run" "$run/reports"

seconds() { awk '/Elapsed \(wall clock\)/ { n = split($NF, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$1"; }
rss() { awk '/Maximum resident/ { printf "%d MiB", $NF / 1024 }' "$1"; }

# retrain NAME DATA SETS SETTINGS: one run; prints its wall time.
retrain() {
  write_request "$build" "$run" "$1" "$3" "$4"
  sed -i "s|\"user_data_dir\": \"[^\"]*\"|\"user_data_dir\": \"$2\"|" "$run/retrain.json"
  /usr/bin/time -v "$build/mlworker" retrain "$run/retrain.json" >"$run/$1.out" 2>"$run/$1.log" ||
    { echo "retrain $1 failed:" >&2; tail -5 "$run/$1.log" >&2; exit 1; }
  seconds "$run/$1.log"
}

# label NAME DATA MODEL IDS STORE: one labelling job; prints its wall time.
label() {
  cat >"$run/$1.json" <<JSON
{"job_control": $job_control, "baseUrl": "$base_url", "work_dir": "$run/work", "user_data_dir": "$2",
 "model_dir": "$3", "images": [$4], "output_file": "$run/$1.labels.json", "bottleneck_store": $5}
JSON
  /usr/bin/time -v "$build/mlworker" label_image "$run/$1.json" >"$run/$1.out" 2>"$run/$1.log" ||
    { echo "label $1 failed:" >&2; tail -5 "$run/$1.log" >&2; exit 1; }
  seconds "$run/$1.log"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "$count textured 400x400 images, ${SMALL:+small}${SMALL:-full-size} Inception v3 stand-in, default settings"
# The base network downloaded into each data directory by a two-step run on four images,
# outside the timed runs.
echo '{"red": [1, 6], "green": [2, 7]}' >"$run/tiny.json"
for data in off on; do
  retrain warmup "$run/$data" "$run/tiny.json" '"bottleneck_store": false, "how_many_training_steps": 2' >/dev/null
done
t_off=$(retrain plain "$run/off" "$run/first/sets.json" '"bottleneck_store": false')
t_first=$(retrain first "$run/on" "$run/first/sets.json" '"bottleneck_store": true')
# The same second run with the library's own histogram kernel, from a copy of the data
# directory as it stands now.
for copy in library pool no_curves; do cp -a "$run/on" "$run/on_$copy"; done
reports_before=$(wc -l <"$run/reports")
second_start=$(date +%s.%N)
t_second=$(retrain second "$run/on" "$run/images/sets.json" '"bottleneck_store": true')
second_end=$(date +%s.%N)
t_library=$(MLWORKER_LIBRARY_HISTOGRAMS=1 retrain second_library "$run/on_library" "$run/images/sets.json" '"bottleneck_store": true')
t_pool=$(MLWORKER_INTER_OP_POOL=1 retrain second_pool "$run/on_pool" "$run/images/sets.json" '"bottleneck_store": true')
t_no_curves=$(retrain second_no_curves "$run/on_no_curves" "$run/images/sets.json" '"bottleneck_store": true, "keep_training_curves": false')
echo "retrain, no store:           ${t_off} s  ($(rss "$run/plain.log"))"
echo "retrain, empty store:        ${t_first} s  ($(rss "$run/first.log")), cost $(ratio "$t_first" "$t_off") of no store"
echo "retrain again, +10 images:   ${t_second} s  ($(rss "$run/second.log")), $(ratio "$t_second" "$t_first") of the first"
echo "the same, library histograms: ${t_library} s; the quick kernel takes $(ratio "$t_second" "$t_library") of that"
echo "the same, inter-op pool:      ${t_pool} s; the calling thread takes $(ratio "$t_second" "$t_pool") of that"
echo "the same, no kept curves:     ${t_no_curves} s; keeping them takes $(ratio "$t_second" "$t_no_curves") of that"
grep -E "Final test accuracy" "$run/plain.log" "$run/first.log" "$run/second.log" | sed 's/INFO:mlworker://'
# The second run phase by phase, from the first report of each phase.
sleep 0.5
first_report() { tail -n +"$((reports_before + 1))" "$run/reports" | grep -m1 -E "$1" | cut -d' ' -f1 || true; }
phase() { awk -v a="$1" -v b="$2" -v name="$3" 'BEGIN { printf "  %-36s %8.2f s\n", name, b - a }'; }
fetch=$(first_report 'images retrieved')
caching=$(first_report 'training files created')
training=$(first_report '"Step ')
writing=$(first_report '"Writing model..."')
echo "the second run, phase by phase:"
phase "$second_start" "$fetch" "start, network import"
phase "$fetch" "$caching" "image download (to the 1st cached)"
phase "$caching" "$training" "bottleneck caching (10 computed)"
phase "$training" "$writing" "training (4000 steps) + final test"
phase "$writing" "$second_end" "export"
[ -z "${RETRAIN_ONLY:-}" ] || exit 0

ids=$(seq -s, 1 "$count")
for data in fresh fresh2; do
  mkdir -p "$run/$data/models/user"
  cp -r "$run/on/models/user/second" "$run/$data/models/user/second"
done
# The first-run cost in the order off, empty, empty, off, so that a drift of the machine
# during the four runs weighs on both sides alike.
l_off=$(label label_off "$run/fresh" second "$ids" false)
l_empty=$(label label_empty "$run/fresh" second "$ids" true)
l_empty2=$(label label_empty2 "$run/fresh2" second "$ids" true)
l_off2=$(label label_off2 "$run/fresh2" second "$ids" false)
l_own=$(label label_own "$run/fresh" second "$ids" true)
l_retrain=$(label label_retrain "$run/on" second "$ids" true)
echo "label, no store:             ${l_off} s and ${l_off2} s  ($(rss "$run/label_off.log"))"
echo "label, empty store:          ${l_empty} s and ${l_empty2} s, cost $(ratio "$(awk -v a="$l_empty" -v b="$l_empty2" 'BEGIN { print a + b }')" "$(awk -v a="$l_off" -v b="$l_off2" 'BEGIN { print a + b }')") of no store"
echo "label again (own entries):   ${l_own} s, $(ratio "$l_own" "$l_off") of no store"
echo "label after retrain:         ${l_retrain} s, $(ratio "$l_retrain" "$l_off") of no store"
for result in label_empty label_empty2 label_off2 label_own label_retrain; do
  cmp -s "$run/label_off.labels.json" "$run/$result.labels.json" || { echo "$result differs from label_off" >&2; exit 1; }
done
echo "every labelling result is the same bytes"

five=$(seq -s, 1001 1005)
mkdir -p "$run/five/models/user"
cp -r "$run/on/models/user/second" "$run/five/models/user/second"
f_off=$(label five_off "$run/five" second "$five" false)
f_on=$(label five_on "$run/five" second "$five" true)
echo "label 5 images, no store:    ${f_off} s; with the store (empty): ${f_on} s"
