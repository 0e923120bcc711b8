#!/usr/bin/env bash
# Cross-builds the Engine's third-party libraries for Windows x64 (MinGW-w64, posix threads) as static
# libraries into one prefix, from Debian bookworm's own source packages, and prints that prefix:
#
#   prefix=$(scripts/win/build-deps.sh | tail -1)
#   scripts/win/build-deps.sh --print-prefix   # only print where the prefix is; fails if it is not built
#
# The prefix lives outside the clone, in ${LUMI_WIN_DEPS_CACHE:-$HOME/.cache/lumivern/win-deps}/deps-<hash>,
# the hash covering the pinned versions, this script, the toolchain file and the host's compiler. A prefix is
# only used once its stamp exists; each library's build output is logged under <cache>/logs/.
# Host packages: the -posix MinGW compilers, libz-mingw-w64-dev, cmake, ninja, dpkg-dev, autoconf,
# automake, libtool, tcl, perl, googletest, libboost-dev.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
toolchain=$here/mingw-w64-x86_64.cmake

# Source packages from bookworm, bookworm-updates and bookworm-security. The mirror keeps only the newest
# upload of each suite, so a pin stops downloading once it is superseded: move it to one that
# `apt-cache showsrc` (with this script's APT configuration) lists and that downloads.
pins=(
  openssl=3.0.20-1~deb12u2
  nghttp2=1.52.0-1+deb12u3
  curl=7.88.1-10+deb12u15
  pcre2=10.42-1
  brotli=1.0.9-2
  libzip=1.7.3-1
  libsodium=1.0.18-1+deb12u1
  sqlcipher=3.4.1-2
  nlohmann-json3=3.11.2-2
)

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs=$(nproc 2>/dev/null || echo 2)

print_only=false
case ${1:-} in
  '') ;;
  --print-prefix) print_only=true ;;
  -h | --help)
    sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: $0 [--print-prefix]" >&2
    exit 2
    ;;
esac

die() {
  echo "build-deps: $*" >&2
  exit 1
}

for tool in "$cc" "$cxx" "$host-ar" cmake ninja apt-get dpkg-source autoreconf tclsh perl flock; do
  command -v "$tool" >/dev/null 2>&1 || die "missing host tool '$tool' (scripts/install-deps.sh installs it)"
done
[[ -f /usr/src/googletest/CMakeLists.txt ]] || die "missing /usr/src/googletest (package googletest)"
[[ -d /usr/include/boost ]] || die "missing /usr/include/boost (package libboost-dev)"
[[ -f /usr/$host/lib/pkgconfig/zlib.pc ]] || die "missing /usr/$host/lib/pkgconfig/zlib.pc (package libz-mingw-w64-dev)"

cache=${LUMI_WIN_DEPS_CACHE:-${HOME:?set HOME or LUMI_WIN_DEPS_CACHE}/.cache/lumivern/win-deps}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd -P)

# Host packages whose contents end up in the prefix.
host_packages=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  googletest libboost-dev)
key_inputs() {
  printf '%s\n' "${pins[@]}"
  sha256sum "${BASH_SOURCE[0]}" "$toolchain" "$here/mingw-w64-static-libs.cmake" | cut -d' ' -f1
  dpkg-query -W -f='${Package} ${Version}\n' "${host_packages[@]}" 2>/dev/null || true
}
key=deps-$(key_inputs | sha256sum | cut -c1-12)
prefix=$cache/$key
stamp=$prefix/.complete

if $print_only; then
  echo "$prefix"
  [[ -f $stamp ]] || die "$prefix is not built yet: run $0"
  exit 0
fi

if [[ -f $stamp ]]; then
  echo "$prefix"
  exit 0
fi

# One builder per key at a time; whoever waited finds the stamp.
exec 9>"$cache/$key.lock"
flock 9
if [[ -f $stamp ]]; then
  echo "$prefix"
  exit 0
fi

# Leftovers of an interrupted run: a scratch folder, or a prefix moved in without its stamp.
rm -rf "$prefix" "$cache/.build-$key".*
scratch=$(mktemp -d "$cache/.build-$key.XXXXXX")
stage=$scratch/prefix
src=$scratch/src
build=$scratch/build
logs=$cache/logs/$key
rm -rf "$logs"
mkdir -p "$stage"/{include,lib/pkgconfig} "$src" "$build" "$logs"

# Build paths and dates stay out of the objects (__FILE__ in messages, OpenSSL's "built on").
map_flag="-ffile-prefix-map=$scratch/=/"
export SOURCE_DATE_EPOCH=1700000000

echo "build-deps: building the Windows libraries into $prefix (about 10 minutes; logs in $logs)" >&2
started=$SECONDS

# Runs one step with its output in <logs>/<name>.log; on failure shows the end of that log and stops.
step() {
  local name=$1 rc
  shift
  set +e
  (
    set -euo pipefail
    "$@"
  ) >"$logs/$name.log" 2>&1
  rc=$?
  set -e
  if ((rc != 0)); then
    echo "build-deps: $name failed (exit $rc); the end of $logs/$name.log:" >&2
    tail -n 60 "$logs/$name.log" >&2
    echo "build-deps: the scratch folder $scratch is kept for inspection (removed by the next run)" >&2
    exit 1
  fi
}

upstream_version() {  # <package>: the upstream part of its pinned version, which names its source folder
  local pin v
  for pin in "${pins[@]}"; do
    if [[ ${pin%%=*} == "$1" ]]; then
      v=${pin#*=}
      v=${v#*:}
      echo "${v%-*}"
      return
    fi
  done
  return 1
}

srcdir() { echo "$src/$1-$(upstream_version "$1")"; }

# A private APT setup: its own sources, state and cache, and none of the machine's configuration.
apt_setup() {
  local a=$scratch/apt suite
  mkdir -p "$a"/{parts,sourceparts,preferences.d,lists/partial,archives/partial,log}
  : >"$a/status"
  for suite in "debian bookworm" "debian bookworm-updates" "debian-security bookworm-security"; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/${suite% *} ${suite#* } main"
  done >"$a/sources.list"
  cat >"$a/apt.conf" <<EOF
Dir::Etc::main "$a/apt.conf";
Dir::Etc::parts "$a/parts";
Dir::Etc::sourcelist "$a/sources.list";
Dir::Etc::sourceparts "$a/sourceparts";
Dir::Etc::preferences "$a/preferences";
Dir::Etc::preferencesparts "$a/preferences.d";
Dir::State "$a";
Dir::State::lists "$a/lists";
Dir::State::status "$a/status";
Dir::Cache "$a";
Dir::Cache::archives "$a/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Dir::Log "$a/log";
APT::Sandbox::User "$(id -un)";
Acquire::Languages "none";
APT::Get::AllowUnauthenticated "false";
Acquire::AllowInsecureRepositories "false";
Acquire::AllowDowngradeToInsecureRepositories "false";
// The versions are pinned exactly and checked against the signed index: an index that a lagging mirror
// serves past its Valid-Until date changes nothing, and must not stop the build.
Acquire::Check-Valid-Until "false";
EOF
  export APT_CONFIG=$a/apt.conf
}

fetch_sources() {
  local pin
  [[ -s /usr/share/keyrings/debian-archive-keyring.gpg ]] || die "missing the Debian archive keyring"
  apt-get -q update
  cd "$src"
  for pin in "${pins[@]}"; do
    # apt checks each file against the signed index; an unauthenticated source stops here.
    if ! apt-get -q source --only-source "$pin"; then
      echo "could not fetch $pin; versions listed now:"
      apt-cache showsrc --only-source "${pin%%=*}" | grep '^Version:' || true
      return 1
    fi
    [[ -d $(srcdir "${pin%%=*}") ]] || { echo "no folder $(srcdir "${pin%%=*}") after unpacking $pin"; return 1; }
  done
}

cmake_common=(
  -G Ninja
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DLUMI_WIN_DEPS_PREFIX="$stage"
  -DCMAKE_BUILD_TYPE=Release
  # Given here, these replace the toolchain's application-wide defines: libraries keep their own defaults.
  -DCMAKE_C_FLAGS="$map_flag"
  -DCMAKE_CXX_FLAGS="$map_flag"
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_INSTALL_PREFIX="$stage"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_TESTING=OFF
  -Wno-dev
)

cmake_build() {  # <source dir> <name> <cmake args...>: configure, build and install
  local dir=$1 name=$2
  shift 2
  cmake -S "$dir" -B "$build/$name" "${cmake_common[@]}" "$@"
  cmake --build "$build/$name" -j "$jobs"
  cmake --install "$build/$name"
}

# Where the libraries look for openssl.cnf, engines and providers at run time: the Windows defaults of
# upstream's own builds, writable only by administrators (a Linux path would become C:\root\... there).
openssl_dirs=(
  "OPENSSLDIR=C:/Program Files/Common Files/SSL"
  "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
  "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
)

build_openssl() {
  cd "$(srcdir openssl)"
  # No -ffile-prefix-map here: OpenSSL compiles relative paths already, and keeps its flags as a string.
  CC=$cc CXX=$cxx AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    ./Configure mingw64 no-shared no-tests no-module --prefix="$stage" --libdir=lib -O2
  make -j"$jobs" build_libs "${openssl_dirs[@]}"
  make install_dev "${openssl_dirs[@]}"
}

build_nghttp2() {
  # clock_gettime would come from winpthread, which the .pc file does not name.
  cmake_build "$(srcdir nghttp2)" nghttp2 -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=0
}

build_curl() {
  # No CA bundle path is compiled in: the build host's /etc/ssl path would mean C:\etc\ssl on Windows.
  cmake_build "$(srcdir curl)" curl -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB $map_flag" \
    -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_TESTS=ON -DPICKY_COMPILER=OFF \
    -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON -DENABLE_UNICODE=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_pcre2() {
  cmake_build "$(srcdir pcre2)" pcre2 -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
    -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_BUILD_PCRE2GREP=OFF \
    -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF \
    -DPCRE2_SUPPORT_LIBREADLINE=OFF -DPCRE2_SHOW_REPORT=OFF
}

build_brotli() {
  # This Brotli always adds DLL targets: build only the static ones and install them by hand.
  local dir lib
  dir=$(srcdir brotli)
  cmake -S "$dir" -B "$build/brotli" "${cmake_common[@]}" -DBROTLI_DISABLE_TESTS=ON
  cmake --build "$build/brotli" -j "$jobs" --target brotlicommon-static brotlidec-static brotlienc-static
  cp -R "$dir/c/include/brotli" "$stage/include/"
  for lib in common dec enc; do
    cp "$build/brotli/libbrotli$lib-static.a" "$stage/lib/libbrotli$lib.a"
    cp "$build/brotli/libbrotli$lib.pc" "$stage/lib/pkgconfig/"
  done
}

build_libzip() {
  # Encryption through Windows' own BCrypt, so libzip does not tie itself to this OpenSSL.
  cmake_build "$(srcdir libzip)" libzip -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

build_libsodium() {
  cd "$(srcdir libsodium)"
  autoreconf -fi
  ./configure --host="$host" --prefix="$stage" --libdir="$stage/lib" --disable-shared --enable-static \
    --disable-dependency-tracking CC="$cc" CFLAGS="-O2 $map_flag"
  make -j"$jobs"
  make install
}

build_sqlcipher() {
  local dir version
  dir=$(srcdir sqlcipher)
  # The amalgamation is generated by host tools (lemon, tclsh), then compiled for Windows on its own.
  mkdir -p "$dir/host"
  cd "$dir/host"
  ../configure --disable-tcl --disable-readline
  make sqlite3.c
  "$cc" -O2 -DNDEBUG "$map_flag" -DSQLITE_OS_WIN=1 -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_HAS_CODEC \
    -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1 -I"$stage/include" -c sqlite3.c -o sqlcipher-win.o
  rm -f "$stage/lib/libsqlcipher.a"
  "$host-ar" rcs "$stage/lib/libsqlcipher.a" sqlcipher-win.o
  install -D -m 644 sqlite3.h "$stage/include/sqlcipher/sqlite3.h"
  version=$(cat ../VERSION)
  cat >"$stage/lib/pkgconfig/sqlcipher.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLCipher
Description: SQLite with encrypted databases (SQLCipher $(upstream_version sqlcipher), OpenSSL crypto), static
Version: $version
Requires: libcrypto
Libs: -L\${libdir} -lsqlcipher
Cflags: -I\${includedir}/sqlcipher -DSQLITE_HAS_CODEC
EOF
}

build_googletest() {
  cmake_build /usr/src/googletest googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF \
    -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF -Dgmock_build_tests=OFF
}

build_nlohmann_json() {
  # Its CMake config and .pc file go under DATADIR: put that under lib/ like the others.
  cmake_build "$(srcdir nlohmann-json3)" nlohmann-json -DJSON_BuildTests=OFF -DJSON_Install=ON \
    -DCMAKE_INSTALL_DATADIR=lib
}

# Boost is used header-only: its headers are target-independent, so the host's are linked in, and a
# small package config gives find_package(Boost CONFIG) the Boost::headers target.
install_boost_headers() {
  local version major minor patch dir
  version=$(sed -n 's/^#define BOOST_VERSION \([0-9]*\)$/\1/p' /usr/include/boost/version.hpp)
  [[ -n $version ]]
  major=$((version / 100000))
  minor=$((version / 100 % 1000))
  patch=$((version % 100))
  ln -sfn /usr/include/boost "$stage/include/boost"
  dir=$stage/lib/cmake/Boost-$major.$minor.$patch
  mkdir -p "$dir"
  cat >"$dir/BoostConfig.cmake" <<'EOF'
# Boost's headers only (the host's, linked into this prefix): Boost::headers and its old name Boost::boost.
get_filename_component(_boost_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_boost_prefix}/include")
endif()
if(NOT TARGET Boost::boost)
  add_library(Boost::boost INTERFACE IMPORTED)
  set_target_properties(Boost::boost PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
endif()
set(Boost_INCLUDE_DIRS "${_boost_prefix}/include")
foreach(_boost_component IN LISTS Boost_FIND_COMPONENTS)
  if(_boost_component STREQUAL "headers")
    set(Boost_headers_FOUND TRUE)
  else()
    set(Boost_${_boost_component}_FOUND FALSE)
  endif()
endforeach()
unset(_boost_component)
unset(_boost_prefix)
EOF
  cat >"$dir/BoostConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$major.$minor.$patch")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

# Debian's MinGW zlib stays where it is; its .pc file joins the others for the libraries that require it.
install_zlib_pc() {
  cp "/usr/$host/lib/pkgconfig/zlib.pc" "$stage/lib/pkgconfig/"
}

finish_prefix() {
  local pc f
  rm -rf "${stage:?}/bin" "${stage:?}/share" "${stage:?}/man" "$stage"/lib/*.la
  for pc in "$stage"/lib/pkgconfig/*.pc; do
    # Every library here is static: what links only a static build (the .private fields) is always needed,
    # including by CMake's pkg_check_modules(IMPORTED_TARGET), which reads the public fields only.
    awk '
      /^Libs:/ { libs = libs " " substr($0, 6); next }
      /^Libs\.private:/ { private = substr($0, 14); next }
      /^Requires:/ { req = req (req == "" ? "" : ", ") substr($0, 10); next }
      /^Requires\.private:/ { req = req (req == "" ? "" : ", ") substr($0, 18); next }
      { print }
      END {
        gsub(/^ +| +$/, "", private)
        if (index(libs, private) == 0) libs = libs " " private  # curl already lists them in both
        gsub(/^[ ,]+|[ ,]+$/, "", req); gsub(/^ +| +$/, "", libs)
        if (req != "") print "Requires: " req
        if (libs != "") print "Libs: " libs
      }' "$pc" >"$pc.new"
    mv "$pc.new" "$pc"
  done
  # PCRE2 declares its functions dllimport unless told that it is linked statically.
  sed -i '/PCRE2_STATIC/!s/^Cflags:.*$/& -DPCRE2_STATIC/' "$stage"/lib/pkgconfig/libpcre2-*.pc
  sed -i '/NGHTTP2_STATICLIB/!s/^Cflags:.*$/& -DNGHTTP2_STATICLIB/' "$stage/lib/pkgconfig/libnghttp2.pc"
  # PCRE2 puts its package config in <prefix>/cmake; the others are in lib/cmake.
  if [[ -d $stage/cmake ]]; then
    mkdir -p "$stage/lib/cmake"
    mv "$stage/cmake" "$stage/lib/cmake/pcre2"
  fi

  # Installed files name the scratch prefix; they must name the final one.
  # shellcheck disable=SC2016 # the variables are Perl's, read from the environment
  grep -rlIF --null "$stage" "$stage" | from=$stage to=$prefix xargs -0 -r perl -pi -e 's/\Q$ENV{from}\E/$ENV{to}/g'
  if f=$(grep -rlF "$scratch" "$stage"); then
    echo "still naming the scratch folder:"
    echo "$f"
    return 1
  fi

  for pc in "$stage"/lib/pkgconfig/*.pc; do
    PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig PKG_CONFIG_PATH='' pkg-config --exists --print-errors "$(basename "$pc" .pc)"
  done
  {
    echo "Windows x64 static libraries for the Engine, made by scripts/win/build-deps.sh ($key)"
    printf 'debian-source %s\n' "${pins[@]}"
    dpkg-query -W -f='host-package ${Package}=${Version}\n' "${host_packages[@]}" || true
  } >"$stage/VERSIONS.txt"
}

apt_setup
step fetch-sources fetch_sources
step zlib install_zlib_pc
step openssl build_openssl
step nghttp2 build_nghttp2
step curl build_curl
step pcre2 build_pcre2
step brotli build_brotli
step libzip build_libzip
step libsodium build_libsodium
step sqlcipher build_sqlcipher
step googletest build_googletest
step nlohmann-json build_nlohmann_json
step boost install_boost_headers
step finish finish_prefix

mv "$stage" "$prefix"
date -u +%Y-%m-%dT%H:%M:%SZ >"$stamp"
rm -rf "$scratch"
echo "build-deps: done in $((SECONDS - started)) s" >&2
echo "$prefix"
