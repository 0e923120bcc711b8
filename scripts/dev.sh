#!/usr/bin/env bash
# The project's entry points:
#   scripts/dev.sh test     install what is missing, build, run every test (plain and sanitized builds)
#   scripts/dev.sh run      install what is missing, build against the local cloud emulator, start it and
#                           the Launcher with a separate profile (under a virtual display when there is none)
#   scripts/dev.sh engine   the same for the Engine alone, in host mode on this terminal
#   scripts/dev.sh windows  cross-build the Engine for Windows x64 and run its tests under Wine
#   scripts/dev.sh build    configure and build the plain build only
#   scripts/dev.sh bench    build and run the benchmarks
#   scripts/dev.sh fuzz [seconds]   build the fuzz targets with clang and run each for a while
#   scripts/dev.sh format   rewrite the sources with the repo's clang-format settings
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

jobs=$(nproc 2>/dev/null || echo 2)

# Each step of a command and its time, shown as a table when the command ends, however it ends.
step_names=()
step_seconds=()
step_now=
step_began=0
step() {  # <name> <command...>
  step_now=$1
  step_began=$SECONDS
  shift
  "$@"
  step_names+=("$step_now")
  step_seconds+=($((SECONDS - step_began)))
  step_now=
}
step_beside() {  # <name> <seconds>: a step that ran beside the others
  step_names+=("$1")
  step_seconds+=("$2")
}
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
step_table() {
  local status=$? i
  ((${#step_names[@]})) || [[ -n $step_now ]] || return "$status"
  {
    echo
    printf '%-34s %7s\n' step 'm:ss'
    for i in "${!step_names[@]}"; do
      printf '%-34s %7s\n' "${step_names[i]}" "$(minutes "${step_seconds[i]}")"
    done
    [[ -z $step_now ]] || printf '%-34s %7s  FAILED\n' "$step_now" "$(minutes $((SECONDS - step_began)))"
    printf '%-34s %7s\n' 'all' "$(minutes "$SECONDS")"
  } >&2
  return "$status"
}
trap step_table EXIT

# Compiled objects are kept between runs outside the clone, shared by every clone of this user (paths
# below the clone are hashed relative to it), so a rebuild compiles only what changed.
if command -v ccache >/dev/null 2>&1 && [[ -z ${LUMI_NO_CCACHE:-} ]]; then
  export CCACHE_DIR=${LUMI_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/lumivern/ccache}
  # Depend mode: a miss costs the compile alone, not a second pass of the preprocessor.
  export CCACHE_BASEDIR=$repo CCACHE_NOHASHDIR=true CCACHE_DEPEND=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
  compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  compiler_cache=()
fi

# The plain build: optimised, with line tables only (backtraces keep file and line; full debug
# information made every compile a third slower).
release_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DLUMI_LINKER=lld)
# One clang build serves the sanitized tests and the fuzz targets: AddressSanitizer and
# UndefinedBehaviorSanitizer everywhere, libFuzzer's coverage instrumentation in every library.
# Line tables are all the sanitizers' reports need.
sanitize_build=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLUMI_SANITIZE=ON
  -DLUMI_FUZZ=ON -DLUMI_BUILD_BENCH=OFF -DLUMI_LINKER=lld -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)

sources() {
  git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.h' '*.cc' 2>/dev/null
}

# Every build here compiles each target's sources in batches (cmake/LumiUnity.cmake): the heavy headers are
# parsed once a batch, which more than halves a build.
configure_and_build() {  # <build dir> <cmake args...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DLUMI_WERROR=ON -DLUMI_UNITY_BUILD=ON "${compiler_cache[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Many tests wait (on servers, child processes, the cloud emulator's timers) with the cores idle for
# minutes at a time at one test per core: the Linux runs take two per core.
test_jobs=$((jobs * 2))

run_tests() {  # <build dir> [jobs]
  ctest --test-dir "$1" --output-on-failure -j "${2:-$test_jobs}" --timeout 300
}

run_sanitized_tests() {  # any finding aborts the test that caused it
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build/sanitize
}

build_fuzzers() {  # only the fuzz targets and what they need
  local targets
  cmake -S . -B build/sanitize -G Ninja -DLUMI_WERROR=ON -DLUMI_UNITY_BUILD=ON "${compiler_cache[@]}" \
    "${sanitize_build[@]}" >/dev/null
  targets=$(cmake --build build/sanitize --target help | sed -n 's/^\([a-z_]*_fuzzer\):.*/\1/p')
  # shellcheck disable=SC2086
  cmake --build build/sanitize -j "$jobs" --target $targets
}

fuzz_one() {  # <target> <seconds>
  local target=$1 name corpus status=0
  name=$(basename "$target" _fuzzer)
  # Findings go to a scratch copy; the committed seeds stay as they are.
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  "$target" -max_total_time="$2" ${FUZZ_SEED:+-seed=$FUZZ_SEED} -max_len=65536 -print_final_stats=0 \
    -artifact_prefix=build/sanitize/fuzz-"$name"- "$corpus" 2>build/sanitize/fuzz-"$name".log || status=$?
  rm -rf "$corpus"
  if ((status != 0)); then
    echo "fuzz: $name failed; the end of its log:" >&2
    tail -40 build/sanitize/fuzz-"$name".log >&2
    return 1
  fi
  echo "fuzz: $name ran $2 s"
}

run_fuzzers() {  # <seconds per target>: one target per core at a time
  local target finished pid failed=0
  local -a running=() left=()
  for target in build/sanitize/tests/fuzz/*_fuzzer; do
    if ((${#running[@]} >= jobs)); then
      wait -n -p finished "${running[@]}" || failed=1
      left=()
      for pid in "${running[@]}"; do [[ $pid == "$finished" ]] || left+=("$pid"); done
      running=("${left[@]}")
    fi
    fuzz_one "$target" "$1" &
    running+=("$!")
  done
  for finished in "${running[@]}"; do
    wait "$finished" || failed=1
  done
  return "$failed"
}

# The Engine for Windows x64: its libraries are built once from Debian's sources into a cache outside the
# clone (scripts/win/build-deps.sh), then the Engine and its tests are cross-built and the tests run under
# Wine in a fresh prefix (Windows 10, UTF-8), which is removed afterwards.
# Building the Windows libraries is mostly configure scripts and downloads, one process at a time: on a
# machine without them it runs in the background beside the Linux builds, which use the cores it leaves.
windows_libraries_beside() {
  mkdir -p build
  win_libraries_log=build/windows-libraries.log
  (
    began=$SECONDS
    status=0
    { scripts/win/build-deps.sh && scripts/win/fetch-node.sh; } >"$win_libraries_log" 2>&1 || status=$?
    echo $((SECONDS - began)) >"$win_libraries_log.seconds"
    exit $status
  ) &
  win_libraries_pid=$!
}

windows_libraries() {  # sets win_prefix and win_node
  if [[ -n ${win_libraries_pid:-} ]]; then
    local status=0
    wait "$win_libraries_pid" || status=$?
    win_libraries_pid=
    step_beside 'Windows libraries (beside the builds)' "$(cat "$win_libraries_log.seconds")"
    if ((status != 0)); then
      tail -60 "$win_libraries_log" >&2
      return "$status"
    fi
    win_prefix=$(scripts/win/build-deps.sh --print-prefix | tail -1)
    win_node=$(tail -1 "$win_libraries_log")
  else
    win_prefix=$(scripts/win/build-deps.sh | tail -1)
    win_node=$(scripts/win/fetch-node.sh | tail -1)
  fi
}

windows_build() {
  # -O2 as the Linux builds (at -O3 GCC 12 warns falsely about overlapping copies inside std::string).
  configure_and_build build/windows -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_TOOLCHAIN_FILE=scripts/win/mingw-w64-x86_64.cmake \
    -DLUMI_WIN_DEPS_PREFIX="$win_prefix" -DLUMI_NODE="$win_node"
  scripts/win/check-imports.sh build/windows
}

windows_run_tests() {
  local wine_prefix status=0
  wine_prefix=$(mktemp -d /tmp/lumi-wine.XXXXXX)
  (
    export WINEPREFIX=$wine_prefix WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
    wineboot -i >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    # One Wine server for the whole run instead of one per test.
    wineserver -p
    # Tests that do not pass under Wine yet are listed, each with its reason, in scripts/win/not-yet.txt.
    local skipped
    skipped=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/win/not-yet.txt | paste -sd '|')
    if [[ -n $skipped ]]; then
      # Under Wine a test program has, rarely, ended at once without running (seen once in two full runs,
      # with two tests side by side): a test that does not pass gets one more run; both runs are in the log.
      # (Passed tests held until their time limit were Wine's helpers holding CTest's pipe: wine-test.sh.)
      # The Linux runs never rerun a test.
      ctest --test-dir build/windows --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 \
        -E "^($skipped)\$"
    else
      run_tests build/windows "$jobs"
    fi
  ) || status=$?
  WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
  rm -rf "$wine_prefix"
  return $status
}

# The run build talks to tools/devcloud on this machine, never to the production cloud.
devcloud_port=${LUMI_DEVCLOUD_PORT:-8443}
devcloud_state=build/devcloud-state
run_profile=build/run-profile

launcher_version() {
  sed -n 's/^project(.*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt
}

# Quiet unless it fails: the compiler's errors arrive on standard output.
build_local() {
  local origin=https://127.0.0.1:$devcloud_port log=build/local-build.log
  mkdir -p build
  configure_and_build build/local -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMI_BUILD_TESTS=OFF -DLUMI_BUILD_BENCH=OFF \
    -DLUMIVERN_WORKER_BASE_URL="$origin" -DLUMIVERN_SERVICE_BASE_URL="$origin" \
    -DLUMIVERN_WORKER_WS_URL="wss://127.0.0.1:$devcloud_port/ws/v2" \
    -DLUMIVERN_WORKER_HTTP_ORIGIN="$origin" -DLUMIVERN_WORKER_HTTP_ORIGIN_OVERRIDE="$origin" \
    -DLUMIVERN_UPDATE_MANIFEST_URL="$origin/launcher/portable-latest.json" \
    -DLUMIVERN_GOOGLE_AUTH_ENDPOINT="$origin/o/oauth2/v2/auth" >"$log" 2>&1 || {
    grep -E -A5 'error|FAILED' "$log" | head -60 >&2
    echo "build/local failed; the whole output is in $log" >&2
    return 1
  }
}

stop_devcloud() {
  [[ -n ${devcloud_pid:-} ]] || return 0
  kill "$devcloud_pid" 2>/dev/null || true
  wait "$devcloud_pid" 2>/dev/null || true
  devcloud_pid=
}

# Starts devcloud in the background and waits for its ready line; sets devcloud_pid and devcloud_ca.
start_devcloud() {
  mkdir -p "$devcloud_state"
  local ready=$devcloud_state/ready.json log=$devcloud_state/devcloud.log
  rm -f "$ready"
  # Its standard input is a pipe only this shell holds: however the shell ends, devcloud ends with it.
  # The ready line carries the admin token, so it is readable by this user only.
  exec {devcloud_stdin}> >(umask 077; exec node tools/devcloud/devcloud.mjs --port "$devcloud_port" \
    --state-dir "$devcloud_state" --demo --launcher-version "$(launcher_version)" --log --exit-with-stdin \
    >"$ready" 2>"$log")
  devcloud_pid=$!
  local waited=0
  until [[ -s $ready ]]; do
    if ! kill -0 "$devcloud_pid" 2>/dev/null || ((waited >= 200)); then
      echo "devcloud did not start (is port $devcloud_port taken? set LUMI_DEVCLOUD_PORT); its log:" >&2
      tail -20 "$log" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  devcloud_ca=$(sed -n 's/.*"caFile":"\([^"]*\)".*/\1/p' "$ready")
  echo "devcloud: https://127.0.0.1:$devcloud_port (request log: $log)" >&2
}

# The Launcher and its Engine keep their data, settings, lock and web view data under build/run-profile.
use_run_profile() {
  local root=$repo/$run_profile
  mkdir -p "$root"/local "$root"/roaming "$root"/data "$root"/config "$root"/cache "$root"/runtime
  chmod 700 "$root"/runtime
  if [[ -z ${BROWSER:-} ]]; then
    # The developer's own browser opens the consent page with the developer's own folders, not these.
    local var
    {
      echo '#!/bin/sh'
      for var in XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR; do
        if [[ -n ${!var:-} ]]; then printf 'export %s=%q\n' "$var" "${!var}"; else echo "unset $var"; fi
      done
      # shellcheck disable=SC2016 # "$1" is for the script written here
      echo 'exec xdg-open "$1"'
    } >"$root"/open-browser
    chmod 755 "$root"/open-browser
    export BROWSER=$root/open-browser
  fi
  local real_runtime=${XDG_RUNTIME_DIR:-}
  # A Wayland socket named relative to the real runtime folder is found by its full path instead.
  if [[ -n ${WAYLAND_DISPLAY:-} && $WAYLAND_DISPLAY != /* && -n $real_runtime ]]; then
    export WAYLAND_DISPLAY=$real_runtime/$WAYLAND_DISPLAY
  fi
  if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} && -S $real_runtime/bus ]]; then
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$real_runtime/bus
  fi
  export LOCALAPPDATA=$root/local APPDATA=$root/roaming XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
    XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/runtime
}

check_format() {
  local files
  files=$(sources)
  [[ -z $files ]] && return 0
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
}

cmd=${1:-test}
case $cmd in
  test)
    step 'packages' scripts/install-deps.sh
    step 'format check' check_format
    # Every build first, then every test run: no test shares the cores with a compiler.
    windows_libraries_beside
    # The plain build runs tests only: no benchmarks.
    step 'plain build' configure_and_build build/release "${release_build[@]}" -DLUMI_BUILD_BENCH=OFF
    step 'sanitized + fuzz build (clang)' configure_and_build build/sanitize "${sanitize_build[@]}"
    step 'Windows libraries (waiting)' windows_libraries
    step 'Windows build' windows_build
    step 'plain tests' run_tests build/release
    step 'sanitized tests' run_sanitized_tests
    # A fixed seed keeps CI repeatable; `dev.sh fuzz` explores with fresh seeds.
    FUZZ_SEED=${FUZZ_SEED:-1} step 'fuzzing (20 s a target)' run_fuzzers 20
    step 'Windows tests (Wine)' windows_run_tests
    ;;
  run)
    scripts/install-deps.sh
    build_local
    trap stop_devcloud EXIT
    trap 'exit 130' INT TERM
    start_devcloud
    # Both programs (the Engine inherits the Launcher's environment) trust the devcloud CA, and only it.
    export SSL_CERT_FILE=$devcloud_ca
    launcher=$repo/build/local/launcher/shell/tirval-launcher
    if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
      use_run_profile
      "$launcher" {devcloud_stdin}>&-
    else
      # Nobody can use a browser on a virtual display: the sign-in consent is given by a script.
      export BROWSER=${BROWSER:-"node $repo/tools/devcloud/demo-browser.mjs"}
      use_run_profile
      echo "no display: starting the Launcher on a virtual one (screenshots: import -display \$DISPLAY -window root x.png)" >&2
      xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$launcher" {devcloud_stdin}>&-
    fi
    ;;
  engine)
    scripts/install-deps.sh
    configure_and_build build/release "${release_build[@]}" >/dev/null
    echo "lumivern-desk: type one JSON command per line (see README); Ctrl-D ends it." >&2
    exec build/release/engine/host/lumivern-desk --headless
    ;;
  bench)
    scripts/install-deps.sh
    configure_and_build build/release "${release_build[@]}" -DLUMI_BUILD_BENCH=ON
    for b in build/release/bench/*_bench; do
      NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$b" 2> >(grep -v dbus-daemon >&2)
    done
    ;;
  fuzz)
    scripts/install-deps.sh
    build_fuzzers
    run_fuzzers "${2:-60}"
    ;;
  windows)
    scripts/install-deps.sh
    step 'Windows libraries' windows_libraries
    step 'Windows build' windows_build
    step 'Windows tests (Wine)' windows_run_tests
    ;;
  build)
    scripts/install-deps.sh
    configure_and_build build/release "${release_build[@]}"
    ;;
  format)
    # shellcheck disable=SC2046
    clang-format -i $(sources)
    ;;
  *)
    echo "usage: $0 test|run|engine|windows|build|bench|fuzz [seconds]|format" >&2
    exit 2
    ;;
esac
