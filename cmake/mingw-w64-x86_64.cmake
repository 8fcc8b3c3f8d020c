# Cross-build for Windows on 64-bit x86 with Debian's mingw-w64, POSIX-threads variant
# (std::thread and std::async need it), against what scripts/setup_windows.sh puts in
# the per-user cache and links from third_party/:
#   third_party/mingw64           static curl, libarchive, fmt, nlohmann-json, protobuf, GoogleTest
#   third_party/tensorflow-win64  TensorFlow's C API: include/, lib/ (import library), bin/ (DLLs)
#   third_party/protoc-host       the Linux protoc of the same protobuf version
# Programs built here run under Wine (CMAKE_CROSSCOMPILING_EMULATOR) in the Wine prefix
# of the build tree, with TensorFlow's DLLs on the search path and Wine's own messages off.
# Libraries are found static first: zlib from Debian's libz-mingw-w64-dev, libstdc++,
# libgcc and winpthread linked into each program, so a program needs no mingw DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

get_filename_component(MLWORKER_THIRD_PARTY "${CMAKE_CURRENT_LIST_DIR}/../third_party" ABSOLUTE)
get_filename_component(MLWORKER_WIN_PREFIX "${MLWORKER_THIRD_PARTY}/mingw64" REALPATH)
get_filename_component(MLWORKER_WIN_TENSORFLOW "${MLWORKER_THIRD_PARTY}/tensorflow-win64" REALPATH)
get_filename_component(MLWORKER_HOST_PROTOC "${MLWORKER_THIRD_PARTY}/protoc-host" REALPATH)
foreach(needed "${MLWORKER_WIN_PREFIX}" "${MLWORKER_WIN_TENSORFLOW}/lib" "${MLWORKER_HOST_PROTOC}")
  if(NOT EXISTS "${needed}")
    message(FATAL_ERROR "${needed} not found; run scripts/setup_windows.sh")
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} "${MLWORKER_WIN_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ZLIB_INCLUDE_DIR /usr/${MINGW_TRIPLE}/include CACHE PATH "")
set(ZLIB_LIBRARY /usr/${MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
set(Protobuf_PROTOC_EXECUTABLE "${MLWORKER_HOST_PROTOC}" CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Wine's loader is not on the PATH in Debian's wine64; its prefix lives in the build
# tree, so runs of two checkouts never share a wineserver.
find_program(WINE_LOADER NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(WINE_LOADER NAMES wine64 wine)
if(WINE_LOADER)
  if(NOT MLWORKER_WINEPREFIX)
    get_filename_component(MLWORKER_WINEPREFIX "${CMAKE_CURRENT_LIST_DIR}/../build-windows/wine" ABSOLUTE)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${MLWORKER_WINEPREFIX} WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= WINEPATH=Z:${MLWORKER_WIN_TENSORFLOW}/bin ${WINE_LOADER})
endif()
