#!/usr/bin/env bash
# Builds the smoke program against the Windows prefix with the toolchain, checks that it needs only
# Windows' own DLLs, and runs it under Wine. Usage: scripts/win/smoke/run.sh [prefix]
# (without a prefix, scripts/win/build-deps.sh makes or finds it).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=${1:-$("$here/../build-deps.sh" | tail -1)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

quiet() {  # <log name> <command...>: the command's output only when it fails
  if ! "${@:2}" >"$work/$1.log" 2>&1; then
    echo "smoke: $1 failed:" >&2
    tail -n 40 "$work/$1.log" >&2
    exit 1
  fi
}

quiet configure cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/../mingw-w64-x86_64.cmake" -DLUMI_WIN_DEPS_PREFIX="$prefix"
quiet build cmake --build "$work/build"
exe=$work/build/win_smoke.exe

# Only DLLs that every Windows 10 has: the C++ runtime, winpthread and zlib must be inside the .exe.
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|mswsock|crypt32|bcrypt|winmm|iphlpapi|secur32|wldap32|normaliz|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -uf)
echo "smoke: DLLs imported: $(echo "$dlls" | tr '\n' ' ')"
if foreign=$(echo "$dlls" | grep -viE "$system_dlls"); then
  echo "smoke: FAIL, the program needs DLLs that are not Windows' own: $foreign" >&2
  exit 1
fi

mkdir -p "$work/wine"
# From the scratch folder: the program writes a small database into its working directory.
(cd "$work" && WINEPREFIX=$work/wine WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8 wine "$exe" 2>"$work/wine.log") | tr -d '\r' ||
  { echo "smoke: FAIL under Wine:" >&2; tail -n 20 "$work/wine.log" >&2; exit 1; }
