#!/usr/bin/env bash
# Installs every system package the build and the tests need. Safe to run again:
# when everything is present it touches nothing and needs no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  # clang builds the sanitized tests and the fuzz targets in one build; lld links every Linux build;
  # ccache keeps compiled objects between runs (scripts/dev.sh)
  clang-format clang libclang-rt-14-dev lld ccache
  libssl-dev openssl libcurl4-openssl-dev libsodium-dev minisign libbrotli-dev
  nlohmann-json3-dev libpcre2-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the encrypted local stores; company databases: SQL Server through ODBC (FreeTDS's driver), and the
  # PostgreSQL and MariaDB servers and clients the executor's tests run against
  libsqlcipher-dev unixodbc-dev unixodbc tdsodbc postgresql-15 postgresql-client-15 mariadb-server mariadb-client
  # the Launcher's desktop shell, and what its tests run it under
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus fonts-noto-cjk imagemagick
  # pages rendered in a real browser by the tests
  chromium
  # the Engine's Windows build, its dependencies (built from Debian's sources) and Wine to test it under
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  wine wine64 dpkg-dev autoconf automake libtool tcl xz-utils
)

# The interface is built with Node.js; a machine that already has it (any recent version) keeps its own.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Node.js packages of the interface and of the local cloud emulator, exactly as locked; each is
# skipped while its node_modules matches its lock file.
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for dir in launcher/ui/web tools/devcloud tests/doubles; do
  if [[ -f $repo/$dir/package-lock.json ]] &&
    ! [[ $repo/$dir/node_modules/.package-lock.json -nt $repo/$dir/package-lock.json ]]; then
    echo "install-deps: npm ci in $dir"
    (cd "$repo/$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
