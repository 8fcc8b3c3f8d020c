#!/usr/bin/env bash
# Builds the code that needs no TensorFlow, and its tests, twice (warnings are errors), and
# runs those tests: with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/,
# and with ThreadSanitizer into build-tsan/. What the compiler says is kept in each
# directory's build.log, shown when the build fails. CI runs this after scripts/test.sh,
# which sets up what it needs.
#
# TensorFlow's prebuilt library is not instrumented and its synchronisation is invisible
# to the sanitizers, so nothing that runs through it is built here: that includes the
# retrain's two background tasks (the digest of the bottleneck computation worked out
# ahead, the graph serialized during caching), whose bodies are TensorFlow calls on the
# session's graph.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/quiet_build.sh"
for sanitizer in asan tsan; do
  build=$root/build-$sanitizer
  option=$([ "$sanitizer" = asan ] && echo MLWORKER_SANITIZE || echo MLWORKER_TSAN)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-D$option=ON" -DMLWORKER_WERROR=ON >/dev/null
  quiet_build "sanitize ($sanitizer)" "$build"
  (cd "$build" && ctest --output-on-failure --timeout 900 -j"$(nproc)")
done
