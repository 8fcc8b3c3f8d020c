#!/usr/bin/env bash
# Proves the Windows tool chain end to end: builds tools/windows_smoke with the mingw-w64
# toolchain file into build-windows/smoke and runs its test program under Wine through
# CTest (TensorFlow's C API through its DLL, curl, libarchive, fmt, nlohmann-json,
# protobuf and GoogleTest as cross-built by scripts/setup_windows.sh, which runs first
# and only checks when its cache is warm).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup_windows.sh
build=build-windows/smoke
cmake -S tools/windows_smoke -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >"$build.log" 2>&1 ||
  { tail -n 40 "$build.log" >&2; exit 1; }
cmake --build "$build" >>"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; exit 1; }
# shellcheck source=scripts/wine_session.sh
. scripts/wine_session.sh
wine_session_start "$root/build-windows/wine"
trap wine_session_stop EXIT
ctest --test-dir "$build" --output-on-failure --timeout 300
