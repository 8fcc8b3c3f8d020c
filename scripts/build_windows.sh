#!/usr/bin/env bash
# Cross-builds the part of the worker that needs no TensorFlow for Windows (the base,
# mlworker.exe, the jobs' TensorFlow-free code; cmake/WindowsBuild.cmake) into
# build-windows/worker with the mingw-w64 toolchain file, warnings as errors, and runs its
# tests under Wine through CTest, one process per test binary, in one Wine session
# (scripts/wine_session.sh): base_tests (the base's tests) and unit_tests (the jobs'
# tests that need no TensorFlow), what each leaves out said in cmake/WindowsTests.cmake.
# Then checks that `mlworker.exe version` prints the version under Wine. Set-up first
# (scripts/setup_windows.sh), which only checks when its cache is warm.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup_windows.sh
build=build-windows/worker
. scripts/windows_ctest.sh
windows_ctest . "$build" 600 -DMLWORKER_WERROR=ON
version=$(WINEPREFIX="$root/build-windows/wine" WINEDEBUG=-all /usr/lib/wine/wine64 "$build/mlworker.exe" version)
# A Windows console program ends its lines with CR LF.
version=${version%$'\r'}
expected=$(sed -n 's/^project(mlworker VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$expected" ]; then
  echo "build_windows: mlworker.exe version printed '$version', not '$expected'" >&2
  exit 1
fi
echo "windows: mlworker.exe version prints $version under Wine"
