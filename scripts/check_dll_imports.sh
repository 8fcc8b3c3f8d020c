#!/usr/bin/env bash
# check_dll_imports.sh DIR: every DLL that a program or DLL below DIR imports (its import
# table, as x86_64-w64-mingw32-objdump -p lists it) is one of
#   - a file below DIR (the package carries it),
#   - part of every Windows 10/11 (the list below, and the universal C runtime's
#     api-ms-win-* sets and ucrtbase.dll),
#   - the Visual C++ runtime, the package's one prerequisite ("Microsoft Visual C++
#     Redistributable for Visual Studio 2015-2022 (x64)").
# Windows compares DLL names without regard to case, and so does this check. Prints one
# line per DLL that is none of these, with the files that import it, and exits 1; exits 0
# with a one-line summary otherwise.
set -euo pipefail
dir=$1

# Windows' own DLLs that a plain installation has in System32.
system_dlls=(advapi32 bcrypt crypt32 dbghelp gdi32 iphlpapi kernel32 msvcrt normaliz ntdll ole32 oleaut32
  rpcrt4 secur32 shell32 shlwapi ucrtbase user32 userenv version wldap32 ws2_32)
prerequisite_dlls=(msvcp140 vcruntime140 vcruntime140_1)

lower() { tr '[:upper:]' '[:lower:]'; }
declare -A known=()
for name in "${system_dlls[@]}" "${prerequisite_dlls[@]}"; do known[$name.dll]=1; done
while IFS= read -r -d '' file; do
  known[$(basename "$file" | lower)]=1
done < <(find "$dir" -type f -iname '*.dll' -print0)

declare -A importers=()
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  imports=$(x86_64-w64-mingw32-objdump -p "$file" | awk '/DLL Name:/ { print $3 }' | lower | sort -u)
  for dll in $imports; do
    [[ -n ${known[$dll]:-} || $dll == api-ms-win-* ]] && continue
    importers[$dll]+=" ${file#"$dir"/}"
  done
done < <(find "$dir" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)

if ((checked == 0)); then
  echo "check_dll_imports: no .exe or .dll below $dir" >&2
  exit 1
fi
if ((${#importers[@]} > 0)); then
  for dll in "${!importers[@]}"; do
    echo "check_dll_imports: $dll is neither in the package nor part of Windows; imported by${importers[$dll]}" >&2
  done
  exit 1
fi
echo "check_dll_imports: every DLL that the $checked programs and DLLs import is in the package, in Windows or the Visual C++ runtime"
