# Cross build for 64-bit Windows with mingw-w64's posix-threads GCC (Debian package
# g++-mingw-w64-x86-64-posix). The Windows SDK headers are mingw-w64's.
#
# The runtime is linked statically: a program that uses std::thread would otherwise import
# libwinpthread-1.dll, libgcc_s_seh-1.dll and libstdc++-6.dll, which a Windows machine does not
# have. scripts/check_windows_imports.sh checks that only DLLs of Windows itself are imported.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELM_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VELM_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELM_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VELM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wide-character Win32 API, no min/max macros, the lean windows.h.
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")
# GCC 12's <typeinfo> defines type_info::operator== inline under C++23, while the static
# libstdc++.a of mingw-w64 (built without weak symbols) also defines it, in tinfo.o: wherever the
# compiler keeps an out-of-line copy (any unoptimised build) the static link sees two
# definitions of the same function. The Linux build links these same sources and would report a
# duplicate of our own.
set(VELM_MINGW_STATIC_LINK "-static -Wl,--allow-multiple-definition")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VELM_MINGW_STATIC_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VELM_MINGW_STATIC_LINK}")
