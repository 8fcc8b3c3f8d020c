# The package a Windows host bundles (cpack, from build-windows/worker):
#   mlworker-<version>-win64.zip holding, below its top folder mlworker-<version>-win64\,
#   bin\mlworker.exe            the launcher
#   bin\mlworker_jobs.dll       the jobs
#   bin\_pywrap_tensorflow_common.dll  TensorFlow's DLL, from the pinned wheel
#   bin\python3.dll, python311.dll     ours: they export the names TensorFlow's DLL imports
#                               from Python, which its C API never calls
# Everything sits in one folder because Windows looks for a program's DLLs, and for the
# DLLs those import, in the program's own folder first. libstdc++, libgcc and winpthread
# are linked into our programs. What else the DLLs import is Windows' own, or the Visual
# C++ runtime that TensorFlow's DLL needs (MSVCP140.dll, VCRUNTIME140.dll,
# VCRUNTIME140_1.dll): a prerequisite the host installs ("Microsoft Visual C++
# Redistributable for Visual Studio 2015-2022 (x64)"), not part of the zip, since
# Microsoft lets only a licensee of Visual Studio hand those files on.
# scripts/check_dll_imports.sh checks the zip against exactly that.
install(TARGETS mlworker mlworker_jobs RUNTIME DESTINATION bin)
install(FILES "${MLWORKER_WIN_TENSORFLOW}/bin/_pywrap_tensorflow_common.dll"
  "${MLWORKER_WIN_TENSORFLOW}/bin/python3.dll" "${MLWORKER_WIN_TENSORFLOW}/bin/python311.dll"
  DESTINATION bin)

include(${CMAKE_CURRENT_LIST_DIR}/PackageIdentity.cmake)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
# Our programs are packed without their symbols and debug sections (the build keeps
# them); TensorFlow's DLL and the two of Python's names come as they are.
set(CPACK_STRIP_FILES ON)
include(CPack)
