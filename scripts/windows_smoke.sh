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
. scripts/windows_ctest.sh
windows_ctest tools/windows_smoke build-windows/smoke 300
