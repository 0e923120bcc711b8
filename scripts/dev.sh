#!/usr/bin/env bash
# The project's entry points:
#   scripts/dev.sh test     install what is missing, build, run every test (plain and sanitized builds)
#   scripts/dev.sh run      install what is missing, build, and start the Launcher (under a virtual display
#                           when there is none)
#   scripts/dev.sh engine   the same for the Engine alone, in host mode on this terminal
#   scripts/dev.sh build    configure and build the plain build only
#   scripts/dev.sh bench    build and run the benchmarks
#   scripts/dev.sh fuzz [seconds]   build the fuzz targets with clang and run each for a while
#   scripts/dev.sh format   rewrite the sources with the repo's clang-format settings
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

jobs=$(nproc 2>/dev/null || echo 2)

sources() {
  git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.h' '*.cc' 2>/dev/null
}

configure_and_build() {  # <build dir> <cmake args...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DLUMI_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # <build dir>
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300
}

run_fuzzers() {  # <seconds per target>
  cmake -S . -B build/fuzz -G Ninja -DLUMI_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DLUMI_FUZZ=ON -DLUMI_SANITIZE=ON -DLUMI_BUILD_TESTS=OFF -DLUMI_BUILD_BENCH=OFF >/dev/null
  # Only the fuzz targets and what they need, not the programs.
  local targets
  targets=$(cmake --build build/fuzz --target help | sed -n 's/^\([a-z_]*_fuzzer\):.*/\1/p')
  # shellcheck disable=SC2086
  cmake --build build/fuzz -j "$jobs" --target $targets
  local corpus target name
  for target in build/fuzz/tests/fuzz/*_fuzzer; do
    name=$(basename "$target" _fuzzer)
    # Findings go to a scratch copy; the committed seeds stay as they are.
    corpus=$(mktemp -d)
    cp tests/fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
    echo "fuzz: $name for $1 s"
    "$target" -max_total_time="$1" ${FUZZ_SEED:+-seed=$FUZZ_SEED} -max_len=65536 -print_final_stats=0 -artifact_prefix=build/fuzz/ "$corpus" \
      2> build/fuzz/"$name".log || { tail -40 build/fuzz/"$name".log; rm -rf "$corpus"; return 1; }
    rm -rf "$corpus"
  done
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
    scripts/install-deps.sh
    check_format
    configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build/release
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      bash -c "$(declare -f configure_and_build run_tests); jobs=$jobs; \
        configure_and_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLUMI_SANITIZE=ON -DLUMI_BUILD_BENCH=OFF && \
        run_tests build/sanitize"
    # A fixed seed keeps CI repeatable; `dev.sh fuzz` explores with fresh seeds.
    FUZZ_SEED=${FUZZ_SEED:-1} run_fuzzers 20
    ;;
  run)
    scripts/install-deps.sh
    configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    launcher=build/release/launcher/shell/tirval-launcher
    if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
      exec "$launcher"
    fi
    echo "no display: starting the Launcher on a virtual one (screenshots: import -display \$DISPLAY -window root x.png)" >&2
    exec xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$launcher"
    ;;
  engine)
    scripts/install-deps.sh
    configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    echo "lumivern-desk: type one JSON command per line (see README); Ctrl-D ends it." >&2
    exec build/release/engine/host/lumivern-desk --headless
    ;;
  bench)
    scripts/install-deps.sh
    configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    for b in build/release/bench/*_bench; do
      NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$b" 2> >(grep -v dbus-daemon >&2)
    done
    ;;
  fuzz)
    scripts/install-deps.sh
    run_fuzzers "${2:-60}"
    ;;
  build)
    scripts/install-deps.sh
    configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ;;
  format)
    # shellcheck disable=SC2046
    clang-format -i $(sources)
    ;;
  *)
    echo "usage: $0 test|run|engine|build|bench|fuzz [seconds]|format" >&2
    exit 2
    ;;
esac
