# Sourced by the set-up scripts: their step lines and their Debian packages.
#   setup_name  the word before each line ("setup", "setup_windows")
#   setup_log   where tool output goes; its end is shown when a step fails
setup_steps_run=0

# step NAME COMMAND...: runs COMMAND with its output in the log, then prints NAME, the
# seconds it took and the cores it had; a failure prints the log's end and stops the
# set-up.
step() {
  local name=$1 start status
  shift
  start=$(date +%s.%N)
  echo "== $name" >>"$setup_log"
  # In a subshell of its own, so that a failing command stops the step (errexit does not
  # reach into a function run as part of an || list).
  set +e
  (
    set -e
    "$@"
  ) >>"$setup_log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    echo "$setup_name: $name failed (exit $status); the end of $setup_log:" >&2
    tail -n 40 "$setup_log" >&2
    exit "$status"
  fi
  setup_steps_run=$((setup_steps_run + 1))
  awk -v a="$start" -v b="$(date +%s.%N)" -v name="$name" -v who="$setup_name" -v cores="$(nproc)" \
    'BEGIN { printf "%s: %-40s %7.1f s (%d cores)\n", who, name, b - a, cores }'
}

# install_missing_packages PACKAGE...: one step installing those of the Debian packages
# that are not installed yet; nothing when all are.
install_missing_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    step "packages (${#missing[@]} missing)" apt_install "${missing[@]}"
  fi
}

apt_install() {
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Another package manager holding its lock (an unattended upgrade) is waited for.
  local apt_wait=(-o DPkg::Lock::Timeout=300)
  "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" install -y -q --no-install-recommends \
    "$@"
}

# download_tensorflow_wheel PLATFORM DIR: the pinned tensorflow-cpu wheel of
# ${TF_VERSION} for PLATFORM into DIR, checked against ${TF_WHEEL_SHA256}.
download_tensorflow_wheel() {
  python3 -m pip download --no-deps --only-binary=:all: \
    --platform "$1" --python-version 3.11 --implementation cp \
    -d "$2" "tensorflow-cpu==${TF_VERSION}"
  echo "${TF_WHEEL_SHA256}  $2/${TF_WHEEL}" | sha256sum -c --quiet -
}
