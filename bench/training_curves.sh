#!/usr/bin/env bash
# The training curves a retrain keeps with its model, read back with TensorBoard's own
# reader from a scratch Python environment: every kept tag, the steps it holds, and the
# directory's size, after one run of the real binary (small Inception v3 stand-in, 300
# generated images, default settings: 4000 steps). Not part of the test command: it
# installs TensorBoard from PyPI.
# Usage: bench/training_curves.sh [build dir] [steps]   (default: build 4000)
#   PYTHON_ENV=DIR   reuse (or make) the Python environment there
set -euo pipefail
. "$(dirname "$0")/../scripts/host_simulator.sh"
build=$(cd "${1:-build}" && pwd)
steps=${2:-4000}
run=$(mktemp -d "${TMPDIR:-/tmp}/training_curves_XXXXXX")
trap 'kill $host_pid 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$run"' EXIT
venv=${PYTHON_ENV:-$run/venv}
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check tensorboard >"$run/pip.log" 2>&1 ||
    { echo "pip could not install TensorBoard:" >&2; tail -5 "$run/pip.log" >&2; exit 1; }
fi

mkdir -p "$run/work"
"$build/make_demo_images" --out "$run/images" --count 300 --size 96 --classes red,green,blue >/dev/null 2>&1
"$build/make_base_networks" --out "$run/models" --architectures inception_v3 >/dev/null 2>&1
start_host "$build" "$run"
write_request "$build" "$run" curves "$run/images/sets.json" "\"how_many_training_steps\": $steps"
"$build/mlworker" retrain "$run/retrain.json" >"$run/retrain.out" 2>"$run/retrain.log" ||
  { echo "retrain failed:" >&2; tail -5 "$run/retrain.log" >&2; exit 1; }
# A job that fails reports it and still ends with status 0.
if grep -q "the job ended with" "$run/retrain.log"; then
  echo "retrain failed:" >&2; tail -5 "$run/retrain.log" >&2; exit 1
fi
curves="$run/data/models/user/curves/training"
echo "$steps steps: $(du -sb "$curves" | cut -f1) bytes in $curves"
ls -l "$curves"/*

"$venv/bin/python" - "$curves" "$steps" <<'PY'
import math
import sys

from tensorboard.backend.event_processing import event_accumulator

curves, steps = sys.argv[1], int(sys.argv[2])
last = steps - 1
every = list(range(steps))
validation = sorted({i for i in every if i % 10 == 0} | {last})
with_histograms = sorted({i for i in every if i % 100 == 0} | {last})
expected = {"train": (every, with_histograms),
            "validation": (validation, [i for i in validation if i in with_histograms])}
failures = 0
for run, (scalar_steps, histogram_steps) in expected.items():
    reader = event_accumulator.EventAccumulator(
        f"{curves}/{run}", size_guidance={event_accumulator.SCALARS: 0, event_accumulator.HISTOGRAMS: 0})
    reader.Reload()
    tags = reader.Tags()
    scalars, histograms = sorted(tags["scalars"]), sorted(tags["histograms"])
    print(f"{run}: {len(scalars)} scalar tags, {len(histograms)} histogram tags, graph: {tags['graph']}")
    for kind, names, want, read in (("scalar", scalars, scalar_steps, reader.Scalars),
                                    ("histogram", histograms, histogram_steps, reader.Histograms)):
        for tag in names:
            events = read(tag)
            got = [e.step for e in events]
            finite = all(math.isfinite(e.value if kind == "scalar" else e.histogram_value.sum) for e in events)
            ok = got == want and finite
            failures += not ok
            print(f"  {'ok  ' if ok else 'FAIL'} {kind} {tag}: {len(got)} steps"
                  + ("" if got == want else f", expected {len(want)}") + ("" if finite else ", not finite"))
    if tags["graph"] or len(scalars) != 10 or len(histograms) != 4:
        failures += 1
        print(f"  FAIL expected 10 scalar tags, 4 histogram tags and no graph")
sys.exit(1 if failures else 0)
PY
