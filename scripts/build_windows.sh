#!/usr/bin/env bash
# Cross-builds the worker for Windows (the base, mlworker.exe, mlworker_jobs.dll and the
# tests; cmake/WindowsBuild.cmake) into build-windows/worker with the mingw-w64 toolchain
# file, warnings as errors, and runs its tests under Wine through CTest, one process per
# test binary, in one Wine session (scripts/wine_session.sh): base_tests (the base's tests),
# unit_tests (the jobs' tests that need no TensorFlow), tf_tests and message_tests (the
# TensorFlow layer's), what each leaves out said in cmake/WindowsTests.cmake.
# Then packs the zip a Windows host bundles (cmake/WindowsPackage.cmake) and tests it
# unpacked elsewhere (scripts/test_windows_zip.sh): its DLL imports, that
# `mlworker.exe version` prints the version under Wine, and that its retrain and
# labelling jobs give what the Linux build in build/ (scripts/setup.sh, first) gives on
# the same inputs. Set-up first (scripts/setup_windows.sh), which only checks when its
# cache is warm.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup_windows.sh
build=build-windows/worker
. scripts/windows_ctest.sh
windows_ctest . "$build" 600 -DMLWORKER_WERROR=ON
version=$(sed -n 's/^project(mlworker VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip=$build/mlworker-$version-win64.zip
SECONDS=0
(cd "$build" && cpack) >>"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; exit 1; }
# CPack's staging copy of the tree is as large as the zip's contents, and nothing reads it.
rm -rf "$build/_CPack_Packages"
echo "windows: $(basename "$zip"), $(du -m "$zip" | cut -f1) MB, packed in $SECONDS s"
scripts/test_windows_zip.sh "$zip" "$version" "$root/build-windows/wine" "$root/build"
