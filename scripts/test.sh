#!/usr/bin/env bash
# Sets up (when needed), builds (warnings are errors, as for the demo), checks the layout of the
# code, runs clang-tidy's few checks (scripts/tidy.sh) and every test, proves the Windows
# tool chain under Wine, cross-builds the worker for Windows and runs its tests (base_tests,
# unit_tests) under Wine, packs the Windows zip and tests it unpacked elsewhere (its jobs
# against Linux's), then runs each fuzz target for a few seconds on its seed corpus (a crash
# found once stays found).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The code stands as clang-format lays it out (.clang-format).
git -C "$root" ls-files -z '*.cc' '*.h' | (cd "$root" && xargs -0 clang-format-14 --dry-run -Werror)
echo "format: every file as clang-format lays it out"
"$root/scripts/tidy.sh"
cd "$root/build"
ctest --output-on-failure --timeout 900 -j"$(nproc)"
# The Windows tool chain: mingw-w64, TensorFlow's DLL and the cross-built libraries, one test
# program under Wine (set up once into the per-user cache).
"$root/scripts/windows_smoke.sh"
# The worker cross-built for Windows, its tests (base_tests, unit_tests) under Wine; then the
# zip a Windows host bundles, its DLL imports checked, `version`, a retrain and a labelling
# job run from it and compared with the Linux build's.
"$root/scripts/build_windows.sh"
MLWORKER_WERROR=ON "$root/bench/fuzz.sh" 5
