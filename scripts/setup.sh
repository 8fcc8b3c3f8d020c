#!/usr/bin/env bash
# Installs what a fresh machine lacks, then configures and builds the worker into build/.
#
# - Debian packages: compiler, CMake, Ninja and the libraries the worker links; clang
#   with libFuzzer for the fuzz targets.
# - TensorFlow's C++ libraries and headers, taken from one pinned tensorflow-cpu
#   wheel. The unpacked copy lives in a per-user cache keyed by version, so fresh
#   clones on the same machine reuse it; third_party/tensorflow links to it.
# - protobuf for the worker's own messages, built from Debian bookworm's source package
#   (static, position-independent, its symbols hidden) with its matching protoc, into
#   the same cache; third_party/protobuf links to it. TensorFlow's libraries export a
#   protobuf of their own, which ours never meets.
#
# Each step prints one line with its time; what the package managers, CMake and the
# compiler say goes to build/setup.log, whose end is shown when a step fails. The build
# treats warnings as errors unless MLWORKER_WERROR=OFF, so the demo and the tests share
# one configuration and the tests after the demo build nothing new.
set -euo pipefail

TF_VERSION=2.22.0
TF_WHEEL=tensorflow_cpu-${TF_VERSION}-cp311-cp311-manylinux_2_27_x86_64.whl
TF_WHEEL_SHA256=8650f30f7d78344c8d0169dd3f3e27dc918970c27f74fe6b73c71dd54fe3d73e
# Debian bookworm's protobuf, the one its libprotobuf-dev ships.
PROTOBUF_VERSION=3.21.12

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mkdir -p build
log="$root/build/setup.log"
: >"$log"

setup_name=setup
setup_log=$log
. "$root/scripts/setup_steps.sh"

apt_packages=(g++ cmake ninja-build mold pkg-config python3-pip unzip dpkg-dev file
  libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libssl-dev libfmt-dev
  libboost-dev libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev hyperfine clang-14 libclang-rt-14-dev clang-format-14
  clang-tidy-14)

install_missing_packages "${apt_packages[@]}"

cache_root=${MLWORKER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mlworker}
cache=$cache_root/tensorflow-cpu-${TF_VERSION}
fetch_tensorflow() (
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  download_tensorflow_wheel manylinux_2_27_x86_64 "$tmp"
  unzip -q "$tmp/${TF_WHEEL}" 'tensorflow/include/*' 'tensorflow/libtensorflow_cc.so.2' \
    'tensorflow/libtensorflow_framework.so.2' -d "$tmp/unpacked"
  rm -rf "$cache.partial"
  mkdir -p "$cache.partial/lib"
  mv "$tmp/unpacked/tensorflow/include" "$cache.partial/include"
  mv "$tmp/unpacked/tensorflow/"libtensorflow_*.so.2 "$cache.partial/lib/"
  touch "$cache.partial/.complete"
  rm -rf "$cache"
  mv "$cache.partial" "$cache"
)
if [ ! -f "$cache/.complete" ]; then
  step "TensorFlow ${TF_VERSION} (C++ libraries)" fetch_tensorflow
fi
mkdir -p third_party
ln -sfn "$cache" third_party/tensorflow

# Debian's own libprotobuf.a is not position-independent, and its libprotobuf.so would
# meet TensorFlow's copy in one process; so the worker builds Debian's source itself.
# apt-get reads a deb-src entry of ours from a directory of ours and keeps its lists
# there too: the system's apt configuration is neither needed nor touched.
protobuf_cache=$cache_root/protobuf-${PROTOBUF_VERSION}
build_protobuf() (
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/sources" "$tmp/lists/partial" "$tmp/apt-cache" "$tmp/download"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' >"$tmp/sources/src.sources"
  local apt_own=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$tmp/sources"
    -o Dir::State::Lists="$tmp/lists" -o Dir::Cache="$tmp/apt-cache")
  apt-get "${apt_own[@]}" update -q
  (cd "$tmp/download" && apt-get "${apt_own[@]}" source --download-only protobuf)
  local dsc
  dsc=$(ls "$tmp"/download/protobuf_"${PROTOBUF_VERSION}"-*.dsc)
  # Debian's patches (its security fixes among them) are applied as it builds them.
  dpkg-source --no-check -x "$dsc" "$tmp/source"
  cmake -S "$tmp/source" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$protobuf_cache.partial" -DCMAKE_INSTALL_LIBDIR=lib \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_CXX_FLAGS="-fvisibility=hidden -fvisibility-inlines-hidden"
  rm -rf "$protobuf_cache.partial"
  cmake --build "$tmp/build" --target install -j "$(nproc)"
  touch "$protobuf_cache.partial/.complete"
  rm -rf "$protobuf_cache"
  mv "$protobuf_cache.partial" "$protobuf_cache"
)
if [ ! -f "$protobuf_cache/.complete" ]; then
  step "protobuf ${PROTOBUF_VERSION} (from source)" build_protobuf
fi
ln -sfn "$protobuf_cache" third_party/protobuf

build_type=${BUILD_TYPE:-RelWithDebInfo}
step configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DMLWORKER_WERROR="${MLWORKER_WERROR:-ON}"
step build cmake --build build
