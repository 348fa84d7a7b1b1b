# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# so std::thread and std::mutex work). Use through the `windows` preset:
#   cmake --preset windows && cmake --build --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(POS_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${POS_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${POS_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${POS_MINGW}-windres)

# Libraries and headers come only from the MinGW tree; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${POS_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: the compiler's runtime is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
