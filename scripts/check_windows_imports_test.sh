#!/usr/bin/env bash
# Checks scripts/check_windows_imports.sh: table cases over a stand-in objdump that prints
# canned import tables, then, when the mingw-w64 compiler is installed, real programs built
# with and without the static runtime.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/check_windows_imports.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-in objdump: the import table of a program is the file's own lines, one DLL each;
# a file containing "unreadable" makes it fail.
cat >"$work/objdump" <<'STUB'
#!/usr/bin/env bash
file=$2
grep -q unreadable "$file" && { echo "not a PE file" >&2; exit 1; }
echo "$file:     file format pei-x86-64"
while read -r dll; do printf '\tDLL Name: %s\n' "$dll"; done <"$file"
STUB
chmod +x "$work/objdump"

failures=0
# case NAME EXPECTED_STATUS EXPECTED_TEXT REQUIRED... with programs already in $work/case
run_case() {
  local name=$1 want_status=$2 want_text=$3
  shift 3
  local output status=0
  output=$(OBJDUMP="$work/objdump" "$check" "$work/case" "$@" 2>&1) || status=$?
  if [[ $status != "$want_status" || $output != *"$want_text"* ]]; then
    echo "FAIL $name: status $status (want $want_status), output:" >&2
    echo "$output" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
new_case() { rm -rf "$work/case"; mkdir -p "$work/case/sub"; }
program() { printf '%s\n' "${@:2}" >"$work/case/$1"; }

new_case
program probe.exe KERNEL32.dll msvcrt.dll d3d11.dll api-ms-win-core-synch-l1-2-0.dll
run_case "system DLLs only (any case) pass" 0 "probe.exe: KERNEL32.dll"

new_case
program probe.exe KERNEL32.dll libwinpthread-1.dll
run_case "the threads runtime DLL fails" 1 "not part of Windows: libwinpthread-1.dll"

new_case
program probe.exe kernel32.dll
program sub/tool.exe kernel32.dll libstdc++-6.dll libgcc_s_seh-1.dll
run_case "a runtime DLL in any program fails" 1 \
  "tool.exe imports DLLs that are not part of Windows: libstdc++-6.dll libgcc_s_seh-1.dll"

new_case
program probe.exe kernel32.dll somevendor.dll
run_case "an unknown DLL fails" 1 "not part of Windows: somevendor.dll"

new_case
run_case "no program fails" 1 "no Windows program"

new_case
mkdir -p "$work/case/CMakeFiles/3.25.1/CompilerIdCXX"
program CMakeFiles/3.25.1/CompilerIdCXX/a.exe kernel32.dll libstdc++-6.dll
run_case "CMake's own check programs are not ours" 1 "no Windows program"

new_case
program other.exe kernel32.dll
run_case "a required program that was not built fails" 1 "probe.exe was not built" probe.exe

new_case
program probe.exe unreadable
run_case "an unreadable program fails" 1 "cannot read"

new_case
: >"$work/case/probe.exe"
run_case "a program without imports fails" 1 "has no import table"

# Real programs: std::thread pulls in the C++ runtime DLLs unless the runtime is static.
cxx=x86_64-w64-mingw32-g++-posix
if command -v "$cxx" >/dev/null && command -v x86_64-w64-mingw32-objdump >/dev/null; then
  printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' >"$work/thread.cpp"
  for linkage in static shared; do
    rm -rf "$work/real"
    mkdir -p "$work/real"
    flags=()
    [[ $linkage == static ]] && flags=(-static)
    "$cxx" -std=c++23 "${flags[@]}" -o "$work/real/thread.exe" "$work/thread.cpp"
    status=0
    output=$("$check" "$work/real" thread.exe 2>&1) || status=$?
    if [[ $linkage == static && $status == 0 ]] ||
       [[ $linkage == shared && $status == 1 && $output == *libstdc++-6.dll* ]]; then
      echo "ok   real program, $linkage runtime"
    else
      echo "FAIL real program, $linkage runtime: status $status, output:" >&2
      echo "$output" >&2
      failures=$((failures + 1))
    fi
  done
else
  echo "skip real programs: $cxx is not installed"
fi

((failures == 0))
