#!/usr/bin/env bash
# test_windows_zip.sh ZIP VERSION WINEPREFIX LINUX_BUILD: the Windows package as a host gets
# it. ZIP is unpacked into a temporary folder outside the build tree, removed at the end;
# there
#   - scripts/check_dll_imports.sh passes over what it holds, and fails, naming the DLL,
#     once one of the DLLs TensorFlow's imports (python311.dll) is taken away: the check
#     can tell a missing DLL;
#   - bin\mlworker.exe, run under Wine in WINEPREFIX (a running session of
#     scripts/wine_session.sh), prints VERSION for `version`;
#   - its retrain and labelling jobs give what the Linux build in LINUX_BUILD gives on the
#     same inputs (scripts/test_windows_jobs.sh).
# Exits non-zero, saying what failed, when any of these does not hold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zip=$(realpath "$1")
version=$2
wine_prefix=$3
linux_build=$4

fail() {
  echo "test_windows_zip: $*" >&2
  exit 1
}

unpacked=$(mktemp -d "${TMPDIR:-/tmp}/mlworker-zip.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && unzip -q "$zip")
top=$unpacked/$(basename "$zip" .zip)
[ -f "$top/bin/mlworker.exe" ] || fail "$(basename "$zip") holds no $(basename "$top")/bin/mlworker.exe"

"$root/scripts/check_dll_imports.sh" "$top"

printed=$(cd "$unpacked" && WINEPREFIX=$wine_prefix WINEDEBUG=-all /usr/lib/wine/wine64 "$top/bin/mlworker.exe" version) ||
  fail "mlworker.exe version from the unpacked zip exited with status $?"
# A Windows console program ends its lines with CR LF.
printed=${printed%$'\r'}
[ "$printed" = "$version" ] || fail "mlworker.exe version from the unpacked zip printed '$printed', not '$version'"
echo "test_windows_zip: bin\\mlworker.exe from the unpacked zip prints $printed under Wine"

"$root/scripts/test_windows_jobs.sh" "$top" "$wine_prefix" "$linux_build"

rm "$top/bin/python311.dll"
if missing=$("$root/scripts/check_dll_imports.sh" "$top" 2>&1); then
  fail "check_dll_imports.sh passed a package without python311.dll"
fi
case $missing in
  *"python311.dll is neither in the package nor part of Windows; imported by bin/_pywrap_tensorflow_common.dll"*) ;;
  *) fail "check_dll_imports.sh, without python311.dll, said: $missing" ;;
esac
echo "test_windows_zip: the import check fails when python311.dll is missing"
