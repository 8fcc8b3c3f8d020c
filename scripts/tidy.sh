#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: a few checks, every finding an error) over the code that
# needs no TensorFlow, from a compile database of its own in build-tidy/ (configured, not
# built): the configuration of the sanitizer builds, which has no TensorFlow layer. The
# tests capture structured bindings in lambdas, which clang 14 cannot compile, so they are
# left out too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-tidy
mkdir -p "$build"
start=$(date +%s.%N)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMLWORKER_SANITIZE=ON >"$build/configure.log" 2>&1 ||
  { tail -n 40 "$build/configure.log" >&2; exit 1; }
# Every library file the database compiles (the base's), tests aside.
files=$(python3 -c 'import json, sys
print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))
                         if "/src/" in e["file"] and not e["file"].endswith("_test.cc")})))' \
  "$build/compile_commands.json")
# run-clang-tidy prints every file's command line; only findings matter.
if ! output=$(cd "$root" && run-clang-tidy-14 -quiet -p "$build" -j "$(nproc)" $(printf "^%s$ " $files) 2>&1); then
  printf '%s\n' "$output" | grep -v '^clang-tidy-14 \|^[0-9]* warnings\? generated\|^Suppressed\|^Use -header-filter' >&2
  echo "tidy: clang-tidy found faults" >&2
  exit 1
fi
awk -v a="$start" -v b="$(date +%s.%N)" -v n="$(echo "$files" | wc -l)" \
  'BEGIN { printf "tidy: %d files, no finding, %.1f s\n", n, b - a }'
