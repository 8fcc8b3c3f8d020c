# What every package of the worker says of itself, the Linux ones (cmake/Install.cmake)
# and the Windows zip (cmake/WindowsPackage.cmake) alike; the version is project()'s.
set(CPACK_PACKAGE_NAME mlworker)
set(CPACK_PACKAGE_VENDOR "mlworker")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Machine-learning worker of an image library: retrains a multi-label classifier and labels images")
set(CPACK_PACKAGE_CHECKSUM SHA256)
