#!/usr/bin/env bash
# test_windows_jobs.sh TOP WINEPREFIX LINUX_BUILD: the jobs of the Windows worker in the
# unpacked zip (TOP, its top folder), run under Wine in WINEPREFIX (a running session of
# scripts/wine_session.sh), against the Linux worker of LINUX_BUILD on the same inputs:
# `version`, a retrain of demo images on a stand-in Inception v3, and a labelling job
# with the model that retrain wrote, each platform with a host simulator of its own on
# 127.0.0.1 and both retrains seeded alike (MLWORKER_TEST_ONLY_SEED). The two must give
#   - the same exit statuses, standard output and log, the run's paths in Windows form
#     (Z:\…, `\` where the worker joins paths) and every line ending in CR LF on Windows,
#     the log's clock left aside and its decimals within one in their last place;
#   - the same reports to the host;
#   - the same user model files: labels.txt byte for byte, the graph's nodes (names and
#     operations), model.json and metrics.json member for member with numbers within
#     1e-5, the event files by name and folder;
#   - the same labels of each image in the same order, confidences within 1e-5, on images
#     whose top two labels lie more than 1e-3 apart.
# Exits non-zero, saying what differs, when any of these does not hold.
#
# The split into training, validation and testing hashes each image's path, which differs
# between the platforms by its separators, so the same images would fall apart
# differently. The images are therefore named "<group>_nohash_<n>": an image's hash key
# ends before "_nohash_", so each group falls as one, and the groups are chosen here, from
# the same hash, as ones that fall into the same category on both platforms.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
top=$(realpath "$1")
wine_prefix=$2
linux_build=$(realpath "$3")
protoc=$root/third_party/protoc-host

fail() {
  echo "test_windows_jobs: $*" >&2
  exit 1
}
for tool in mlworker host_simulator make_demo_images make_base_networks; do
  [ -x "$linux_build/$tool" ] || fail "no $linux_build/$tool: the Linux build (scripts/setup.sh) comes first"
done

run=$(mktemp -d "${TMPDIR:-/tmp}/mlworker-jobs.XXXXXX")
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT

# The seed of both retrains, and the name of the run directory it gives: the first two
# draws of std::mt19937_64 (whose sequence the C++ standard fixes) as a version-4 UUID.
seed=7
run_dir_name=c11f6531eb6649a7b30567547a34c162
validation_percentage=20
testing_percentage=20

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# The data directory is named beyond ASCII, as a user's folder often is: every path the
# worker makes below it (the base network's download and extraction, the user model and
# its replacement) must reach its file through the Windows API's UTF-16.
data_name='données-日本'
declare -A work_dir=([linux]=$run/linux/work [windows]=$(windows_path "$run/windows/work"))
declare -A separator=([linux]=/ [windows]=\\)

# category PLATFORM GROUP: where the images of GROUP fall on PLATFORM, by the SHA-1 of the
# hash key, taken modulo 2^27 (its last 27 bits) as a percentage.
category() {
  local s=${separator[$1]} digest
  digest=$(printf '%s' "${work_dir[$1]}$s$run_dir_name${s}images$s$2" | sha1sum | cut -c1-40)
  awk -v n=$((16#${digest:33:7} & 0x7ffffff)) -v v=$validation_percentage -v t=$testing_percentage \
    'BEGIN { p = n * (100.0 / 134217727); print p < v ? "validation" : p < v + t ? "testing" : "training" }'
}
declare -A group=()
for i in $(seq 1 1000); do
  c=$(category linux "g$i")
  [ -z "${group[$c]:-}" ] && [ "$(category windows "g$i")" = "$c" ] && group[$c]=g$i
  [ ${#group[@]} -eq 3 ] && break
done
[ ${#group[@]} -eq 3 ] || fail "no group names among g1…g1000 fall alike into all three categories"

# Demo images of three colours, 8 a label: 2 for validation, 2 for testing, 4 for
# training; six fresh ones of another seed (101…106) to label.
"$linux_build/make_demo_images" --out "$run/pool" --count 24 --size 48 --classes red,green,blue >/dev/null
"$linux_build/make_demo_images" --out "$run/fresh" --count 6 --size 48 --classes red,green,blue --seed 2 >/dev/null
"$linux_build/make_base_networks" --out "$run/models" --architectures inception_v3 >/dev/null
mkdir -p "$run/images"
for i in 1 2 3 4 5 6; do cp "$run/fresh/$i.jpg" "$run/images/$((100 + i)).jpg"; done
sets=$(jq -c --arg v "${group[validation]}" --arg t "${group[testing]}" --arg r "${group[training]}" '
  with_entries(.value |= [to_entries[] | (if .key < 2 then $v elif .key < 4 then $t else $r end)
                          + "_nohash_" + (.value | tostring)])' "$run/pool/sets.json")
for id in $(jq -r '.[][]' <<<"$sets"); do cp "$run/pool/${id#*_nohash_}.jpg" "$run/images/$id.jpg"; done

# start_host PLATFORM: a host simulator whose reports go to PLATFORM/reports.
start_host() {
  "$linux_build/host_simulator" --images "$run/images" --models "$run/models" --url-file "$run/$1/host.json" \
    >"$run/$1/reports" 2>/dev/null &
  host_pid=$!
  for _ in $(seq 100); do [ -s "$run/$1/host.json" ] && return; sleep 0.1; done
  fail "the host simulator did not start"
}
stop_host() {
  kill "$host_pid"
  wait "$host_pid" || true
  host_pid=
}

# write_requests PLATFORM PATH_OF: the retrain and labelling requests, with paths as the
# platform's host writes them (PATH_OF turns a path of this machine into one).
write_requests() {
  local dir=$run/$1 path_of=$2
  jq -n --slurpfile host "$dir/host.json" --argjson sets "$sets" --arg bin "$($path_of "$top/bin")" \
    --arg work "${work_dir[$1]}" --arg data "$($path_of "$dir/$data_name")" --argjson v $validation_percentage \
    --argjson t $testing_percentage '
    {job_control: $host[0].job_control, baseUrl: $host[0].baseUrl, bin_dir: $bin, work_dir: $work,
     user_data_dir: $data, model_dir: "colours", model_name: "Colours (demo)", sets: $sets,
     flags: {model_server_url: $host[0].baseUrl, how_many_training_steps: 60, eval_step_interval: 20,
             testing_percentage: $t, validation_percentage: $v, learning_rate: 0.1}}' >"$dir/retrain.json"
  jq -n --slurpfile host "$dir/host.json" --arg work "${work_dir[$1]}" --arg data "$($path_of "$dir/$data_name")" \
    --arg out "$($path_of "$dir/labels.json")" '
    {job_control: $host[0].job_control, baseUrl: $host[0].baseUrl, work_dir: $work, user_data_dir: $data,
     model_dir: "colours", images: [101, 102, 103, 104, 105, 106], top: 3, min_confidence: 0.0,
     output_file: $out}' >"$dir/label.json"
}

linux_path() { printf '%s' "$1"; }
linux_worker() { "$linux_build/mlworker" "$@"; }
windows_worker() { WINEPREFIX=$wine_prefix WINEDEBUG=-all /usr/lib/wine/wine64 "$top/bin/mlworker.exe" "$@"; }

# run_jobs PLATFORM PATH_OF: version, retrain and labelling, each job's standard output,
# log and exit status kept in PLATFORM/<job>.out, .err, .status.
run_jobs() {
  local dir=$run/$1 path_of=$2 worker=${1}_worker job
  mkdir -p "$dir"
  start_host "$1"
  write_requests "$1" "$path_of"
  for job in version retrain label_image; do
    local request=()
    [ "$job" = version ] || request=("$($path_of "$dir/${job%_image}.json")")
    (cd "$dir" && MLWORKER_TEST_ONLY_SEED=$seed "$worker" "$job" "${request[@]}" >"$job.out" 2>"$job.err") &&
      echo 0 >"$dir/$job.status" || echo $? >"$dir/$job.status"
  done
  stop_host
}
SECONDS=0
run_jobs linux linux_path
linux_seconds=$SECONDS
run_jobs windows windows_path
windows_seconds=$((SECONDS - linux_seconds))

grep -qF "$run/linux/work/$run_dir_name/" "$run/linux/retrain.err" ||
  fail "the retrain of seed $seed did not work in $run_dir_name: the groups were chosen for that name"

# as_on_windows: a text of the Linux run as the Windows run gives it: its paths below the
# run's folder in Windows form, `\` where the worker joins them (a value that holds a
# literal "/", the base network's model_dir_name "system/inception_v3", keeps it), its
# host's address that of the Windows run's host, lines ending in CR LF.
host_url() { jq -r .baseUrl "$run/$1/host.json"; }
as_on_windows() {
  FROM=$run/linux TO=$(windows_path "$run/windows") FROM_URL=$(host_url linux) TO_URL=$(host_url windows) awk '{
    line = $0; out = ""
    while ((i = index(line, ENVIRON["FROM_URL"])) > 0) {
      out = out substr(line, 1, i - 1) ENVIRON["TO_URL"]
      line = substr(line, i + length(ENVIRON["FROM_URL"]))
    }
    line = out line; out = ""
    while ((i = index(line, ENVIRON["FROM"])) > 0) {
      rest = substr(line, i + length(ENVIRON["FROM"]))
      end = match(rest, /[ "]/) ? RSTART - 1 : length(rest)
      path = substr(rest, 1, end)
      sub(/system\/inception_v3/, "system\001inception_v3", path)
      n = split(path, parts, "/")
      path = parts[1]
      for (k = 2; k <= n; ++k) path = path "\\" parts[k]
      sub(/\001/, "/", path)
      out = out substr(line, 1, i - 1) ENVIRON["TO"] path
      line = substr(rest, end + 1)
    }
    printf "%s%s\r\n", out, line
  }' "$1"
}
# What differs from run to run on any platform: the log's clock, the random name of a
# download's folder, and the steps of a download's progress line between 0 and 100%,
# which follow how the transfer arrives.
without_clock() { sed -E 's/^([A-Z]+:mlworker:)[0-9-]+ [0-9:.]+: /\1<time>: /'; }
without_run_to_run() { sed -E 's/([\/]temp[\/])[0-9a-f]{32}/\1<random>/g; s/^.*\r(>> Downloading .* 100\.0%)/\1/'; }

same_text() {
  local what=$1 expected=$2 actual=$3
  if ! cmp -s "$expected" "$actual"; then
    diff "$expected" "$actual" | cat -A | head -n 20 >&2 || true
    fail "$what differs between Linux (<, as on Windows) and Windows (>)"
  fi
}

# same_log WHAT EXPECTED ACTUAL: same_text, but a number printed with decimals (the log's
# cross entropy, thresholds) may differ by one in its last place: the two builds of
# TensorFlow compute values that differ in their last bits, which now and then round apart.
same_log() {
  local what=$1 expected=$2 actual=$3
  if ! awk 'function decimal(text) { return match(text, /^-?[0-9]+\.[0-9]+/) }
    NR == FNR { expected[FNR] = $0; lines = FNR; next }
    $0 != expected[FNR] {
      n = split(expected[FNR], e, / /)
      same = n == split($0, a, / /)
      for (k = 1; same && k <= n; ++k) {
        if (e[k] == a[k]) continue
        le = decimal(e[k]) ? RLENGTH : 0
        la = decimal(a[k]) ? RLENGTH : 0
        places = le - index(e[k], ".")
        same = le && la && substr(e[k], le + 1) == substr(a[k], la + 1) &&
          (substr(e[k], 1, le) - substr(a[k], 1, la)) ^ 2 <= (1.5 * 10 ^ -places) ^ 2
      }
      if (!same) { print "line " FNR ":\n< " expected[FNR] "\n> " $0; bad = 1 }
    }
    END { if (!bad && FNR != lines) { print FNR " lines where Linux has " lines; bad = 1 } exit bad }' \
    "$expected" "$actual" | cat -A | head -n 20 >&2; then
    fail "$what differs between Linux (<, as on Windows) and Windows (>)"
  fi
}

# json_values FILE: each scalar of a JSON file as "path value", in the file's order.
json_values() { jq -r 'paths(scalars) as $p | "\($p | tostring) \(getpath($p))"' "$1"; }
# same_json WHAT LINUX WINDOWS: the same members in the same order, the same strings, and
# numbers within 1e-5.
same_json() {
  local what=$1
  if ! awk 'function number(text) { return text ~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/ }
    { i = index($0, " "); member = substr($0, 1, i - 1); value = substr($0, i + 1) }
    NR == FNR { members[FNR] = member; values[FNR] = value; lines = FNR; next }
    member != members[FNR] { print "member " member " where Linux has " members[FNR]; bad = 1; exit }
    value != values[FNR] && !(number(value) && number(values[FNR]) && (value - values[FNR]) ^ 2 <= 1e-10) {
      print member ": " value " where Linux has " values[FNR]; bad = 1
    }
    END { if (!bad && FNR != lines) { print FNR " values where Linux has " lines; bad = 1 } exit bad }' \
    <(json_values "$2") <(json_values "$3") >&2; then
    fail "$what differs between Linux and Windows"
  fi
}

for job in version retrain label_image; do
  lin=$run/linux/$job win=$run/windows/$job
  same_text "the exit status of $job" "$lin.status" "$win.status"
  as_on_windows "$lin.out" | without_run_to_run >"$lin.expected.out"
  without_run_to_run <"$win.out" >"$win.comparable.out"
  same_text "the standard output of $job" "$lin.expected.out" "$win.comparable.out"
  as_on_windows "$lin.err" | without_clock >"$lin.expected.err"
  without_clock <"$win.err" >"$win.comparable.err"
  same_log "the log of $job" "$lin.expected.err" "$win.comparable.err"
done
[ "$(cat "$run/linux/retrain.status")" = 0 ] || fail "the retrain failed on both: $(tail -n 3 "$run/linux/retrain.err")"
same_text "the reports to the host" "$run/linux/reports" "$run/windows/reports"

lin="$run/linux/$data_name/models/user/colours" win="$run/windows/$data_name/models/user/colours"
model_files() { (cd "$1" && find . -type f | sed 's/tfevents\.[0-9]*\./tfevents.<time>./' | sort); }
same_text "the user model's files" <(model_files "$lin") <(model_files "$win")
same_text "labels.txt" "$lin/labels.txt" "$win/labels.txt"
graph_nodes() {
  "$protoc" -I"$root/src" --decode=mlworker.tfproto.GraphDef tf/proto/graph.proto <"$1/model_graph.pb" |
    grep -E '^  (name|op): '
}
same_text "the graph's nodes" <(graph_nodes "$lin") <(graph_nodes "$win")
same_json model.json "$lin/model.json" "$win/model.json"
same_json metrics.json "$lin/metrics.json" "$win/metrics.json"

# Each image's labels as "image label confidence", best first. An image whose two best
# labels lie within 1e-3 may rank them either way, and is left out; elsewhere two labels
# within 1e-5 of each other may trade places.
labels() { jq -r 'to_entries[] | .key as $image | .value | to_entries[] | "\($image) \(.key) \(.value)"' "$1"; }
if ! awk 'function report(text) { print "image " $1 ": " text; bad = 1 }
  NR == FNR {
    image[FNR] = $1; label[FNR] = $2; confidence[$1, $2] = $3; lines = FNR
    if (!($1 in best)) best[$1] = $3
    else if (!($1 in second)) second[$1] = $3
    next
  }
  $1 != image[FNR] { report("where Linux has image " image[FNR]); exit }
  ($1 in second) && best[$1] - second[$1] <= 1e-3 { next }
  !(($1, $2) in confidence) { report($2 ", which Linux does not give"); next }
  ($3 - confidence[$1, $2]) ^ 2 > 1e-10 { report($2 " " $3 " where Linux has " confidence[$1, $2]); next }
  $2 != label[FNR] && (confidence[$1, label[FNR]] - $3) ^ 2 > 1e-10 {
    report($2 " where Linux has " label[FNR]); next
  }
  { ++compared }
  END {
    if (!bad && FNR != lines) { print FNR " labels where Linux has " lines; bad = 1 }
    if (!compared) print "no labels compared"
    exit bad || !compared
  }' <(labels "$run/linux/labels.json") <(labels "$run/windows/labels.json") >&2; then
  fail "the labels differ between Linux and Windows"
fi

echo "test_windows_jobs: version, retrain and label_image from the unpacked zip under Wine give what Linux gives" \
  "(Linux ${linux_seconds} s, Windows ${windows_seconds} s)"
