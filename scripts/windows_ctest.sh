# Sourced by the Windows build scripts, from the checkout's top.
#   windows_ctest SOURCE BUILD TIMEOUT [CMAKE_ARG...]: configures SOURCE into BUILD with the
#   mingw-w64 toolchain file, builds it (what the tools say goes to BUILD.log, whose end is
#   shown when a step fails), then runs its tests under Wine through CTest in one Wine
#   session (scripts/wine_session.sh), each test at most TIMEOUT seconds. The session stays
#   up until the calling script ends.
windows_ctest() {
  local source=$1 build=$2 timeout=$3
  shift 3
  mkdir -p "$build"
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" "$@" >"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; return 1; }
  cmake --build "$build" >>"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; return 1; }
  # shellcheck source=scripts/wine_session.sh
  . scripts/wine_session.sh
  wine_session_start "$PWD/build-windows/wine"
  trap wine_session_stop EXIT
  ctest --test-dir "$build" --output-on-failure --timeout "$timeout"
}
