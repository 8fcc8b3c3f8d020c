# Sourced by bench/fuzz.sh and scripts/sanitize.sh.
# quiet_build NAME BUILD_DIR: builds BUILD_DIR (its targets are the further arguments, all
# when none) with what the compiler says kept in BUILD_DIR/build.log, whose end is shown
# when the build fails; prints "NAME: build <seconds> s".
quiet_build() {
  local name=$1 build=$2 start
  shift 2
  start=$(date +%s.%N)
  if ! cmake --build "$build" ${1:+--target "$@"} >"$build/build.log" 2>&1; then
    echo "$name: the build failed; the end of $build/build.log:" >&2
    tail -n 40 "$build/build.log" >&2
    exit 1
  fi
  awk -v a="$start" -v b="$(date +%s.%N)" -v name="$name" 'BEGIN { printf "%s: build %.1f s\n", name, b - a }'
}
