#!/usr/bin/env bash
# Fails unless every Windows program under a build folder imports only DLLs of Windows itself.
# A program linked without the static runtime imports mingw-w64's libwinpthread-1.dll,
# libgcc_s_seh-1.dll or libstdc++-6.dll, which a Windows machine does not have.
# Usage: scripts/check_windows_imports.sh BUILD_DIR [REQUIRED_PROGRAM.exe ...]
# Every REQUIRED_PROGRAM must be among the programs found; at least one program must be found.
# OBJDUMP names the objdump that reads PE import tables (x86_64-w64-mingw32-objdump).
set -euo pipefail

objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

if (($# < 1)); then
  echo "usage: $0 BUILD_DIR [REQUIRED_PROGRAM.exe ...]" >&2
  exit 2
fi
build_dir=$1
shift

# DLLs that ship with Windows (lower case); api-ms-win-* and ext-ms-* API sets are allowed too.
system_dlls=(
  kernel32.dll kernelbase.dll ntdll.dll user32.dll gdi32.dll advapi32.dll shell32.dll
  shlwapi.dll ole32.dll oleaut32.dll combase.dll msvcrt.dll ucrtbase.dll ws2_32.dll
  bcrypt.dll crypt32.dll secur32.dll winmm.dll imm32.dll comctl32.dll comdlg32.dll
  version.dll dwmapi.dll uxtheme.dll shcore.dll setupapi.dll iphlpapi.dll userenv.dll
  rpcrt4.dll dbghelp.dll propsys.dll
  d3d11.dll dxgi.dll d3d9.dll dxva2.dll mfplat.dll mf.dll mfreadwrite.dll evr.dll
)

is_system_dll() {
  local name=${1,,}
  [[ $name == api-ms-win-* || $name == ext-ms-* ]] && return 0
  local known
  for known in "${system_dlls[@]}"; do
    [[ $name == "$known" ]] && return 0
  done
  return 1
}

# CMake's own compiler checks leave programs under CMakeFiles/; they are not ours.
mapfile -t programs < <(find "$build_dir" -path '*/CMakeFiles' -prune -o -type f -iname '*.exe' -print |
  sort)
if ((${#programs[@]} == 0)); then
  echo "check_windows_imports: no Windows program under $build_dir" >&2
  exit 1
fi

failed=0
for required in "$@"; do
  found=0
  for program in "${programs[@]}"; do
    [[ $(basename "$program") == "$required" ]] && found=1
  done
  if ((found == 0)); then
    echo "check_windows_imports: $required was not built under $build_dir" >&2
    failed=1
  fi
done

for program in "${programs[@]}"; do
  if ! dump=$("$objdump" -p "$program"); then
    echo "check_windows_imports: $objdump cannot read $program" >&2
    failed=1
    continue
  fi
  mapfile -t dlls < <(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | tr -d '\r')
  if ((${#dlls[@]} == 0)); then
    echo "check_windows_imports: $program has no import table" >&2
    failed=1
    continue
  fi
  bad=()
  for dll in "${dlls[@]}"; do
    is_system_dll "$dll" || bad+=("$dll")
  done
  if ((${#bad[@]} > 0)); then
    echo "check_windows_imports: $program imports DLLs that are not part of Windows: ${bad[*]}" >&2
    failed=1
  else
    echo "$(basename "$program"): ${dlls[*]}"
  fi
done
exit "$failed"
