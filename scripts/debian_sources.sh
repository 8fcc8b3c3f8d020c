# Sourced by the set-up scripts: Debian bookworm's source packages, read through apt lists
# of our own in the per-user cache, so the system's apt configuration is neither needed
# nor touched. Needs step (scripts/setup_steps.sh) and sets up nothing until called.
#   debian_sources_ready CACHE_ROOT           the lists, fetched once (a step)
#   debian_source_version PACKAGE [LINUX_DEV]  the version to build
#   debian_source_unpack PACKAGE VERSION DIR   the source with Debian's patches applied

# The security suite too: the Linux build's packages may carry its fixes.
debian_sources_text='Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'

debian_sources_ready() {
  debian_sources=$1/debian-bookworm-sources
  debian_apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$debian_sources/apt/sources"
    -o "Dir::State::Lists=$debian_sources/apt/lists" -o "Dir::Cache=$debian_sources/apt/cache")
  if [ "$(cat "$debian_sources/apt/complete.sources" 2>/dev/null)" != "$debian_sources_text" ]; then
    step "Debian bookworm source lists" debian_source_lists
  fi
}

debian_source_lists() {
  rm -rf "$debian_sources/apt"
  mkdir -p "$debian_sources/apt/sources" "$debian_sources/apt/lists/partial" \
    "$debian_sources/apt/cache/archives/partial"
  echo "$debian_sources_text" >"$debian_sources/apt/sources/src.sources"
  apt-get "${debian_apt[@]}" update -q
  cp "$debian_sources/apt/sources/src.sources" "$debian_sources/apt/complete.sources"
}

# The version of a source package: the one the Linux build uses (the source of its
# installed -dev package LINUX_DEV), else the newest of the suites'.
debian_source_version() {
  local package=$1 linux_dev=${2:-} version=
  if [ -n "$linux_dev" ]; then
    version=$(dpkg-query -W -f='${source:Version}' "$linux_dev" 2>/dev/null || true)
  fi
  if [ -z "$version" ]; then
    version=$(apt-cache "${debian_apt[@]}" showsrc "$package" | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1)
  fi
  [ -n "$version" ] || {
    echo "no version of the source package $package found" >&2
    return 1
  }
  echo "$version"
}

# Downloads the source package once into the cache, then unpacks it into DIR (which must
# not exist yet).
debian_source_unpack() {
  local package=$1 version=$2 dir=$3
  local downloads=$debian_sources/$package-$version
  if [ ! -f "$downloads/.complete" ]; then
    rm -rf "$downloads"
    mkdir -p "$downloads"
    (cd "$downloads" && apt-get "${debian_apt[@]}" source --download-only "$package=$version")
    touch "$downloads/.complete"
  fi
  dpkg-source --no-check -x "$downloads"/*.dsc "$dir"
}
