#!/usr/bin/env bash
# The project's entry points:
#   scripts/dev.sh test     install what is missing, build, run every test (plain and sanitized builds)
#   scripts/dev.sh build    configure and build the plain build only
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
    echo "usage: $0 test|build|format" >&2
    exit 2
    ;;
esac
