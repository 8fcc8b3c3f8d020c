#!/usr/bin/env bash
# Builds the code that needs no TensorFlow, and its tests, with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ (warnings are errors), then runs those tests.
# What the compiler says is kept in build-asan/build.log, shown when the build fails. CI runs
# this after scripts/test.sh, which sets up what it needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-asan
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMLWORKER_SANITIZE=ON -DMLWORKER_WERROR=ON >/dev/null
. "$root/scripts/quiet_build.sh"
quiet_build sanitize "$build"
cd "$build"
ctest --output-on-failure --timeout 900 -j"$(nproc)"
