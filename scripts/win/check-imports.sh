#!/usr/bin/env bash
# Every Windows program must run on a bare Windows: it may import only DLLs that Windows itself has. Wine
# would hide a missing one (it carries its own zlib1.dll, for one), so the import tables are read here.
# Usage: check-imports.sh <folder with .exe files>
set -euo pipefail

allowed='^(kernel32|advapi32|user32|shell32|ole32|oleaut32|shlwapi|ws2_32|mswsock|crypt32|bcrypt|ncrypt|secur32|winhttp|wininet|iphlpapi|normaliz|gdi32|msvcrt|odbc32|rpcrt4|userenv|dbghelp|ntdll|version|wldap32)\.dll$'

status=0
count=0
while IFS= read -r -d '' exe; do
  count=$((count + 1))
  while read -r dll; do
    if ! [[ ${dll,,} =~ $allowed ]]; then
      echo "check-imports: ${exe#"$1"/} imports $dll, which Windows does not have" >&2
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done < <(find "$1" -name '*.exe' -print0)
if ((count == 0)); then
  echo "check-imports: no .exe under $1" >&2
  exit 1
fi
exit $status
