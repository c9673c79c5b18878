# Cross-compiles tesknet for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64) and runs the built programs and tests under Wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The -posix compilers use the POSIX thread model, which std::thread,
# std::mutex and std::condition_variable need; the -win32 default has none.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESKNET_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESKNET_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESKNET_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TESKNET_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TESKNET_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained .exe files: no MinGW runtime DLLs to carry along.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(TESKNET_WINE NAMES wine wine64)
if(TESKNET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESKNET_WINE})
endif()
