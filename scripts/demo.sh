#!/usr/bin/env bash
# Sets up, builds, and runs the built-in demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/build/mlworker" version
