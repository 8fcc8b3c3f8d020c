# The install tree a host bundles, and the packages made of it (cpack, from build/):
#   bin/mlworker       the launcher
#   lib/mlworker/      the jobs, message and base libraries and TensorFlow's two
# Every library finds the others beside itself ($ORIGIN), and the launcher finds the
# jobs library from its own real location, so the tree runs wherever it is moved and
# through a symbolic link to the launcher. Nothing else is installed: no tests, tools or
# benchmarks.
set(MLWORKER_LIBRARY_DIR lib/mlworker)

set_target_properties(mlworker_jobs mlworker_messages mlworker_base PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS mlworker RUNTIME DESTINATION bin)
install(TARGETS mlworker_jobs mlworker_messages mlworker_base LIBRARY DESTINATION ${MLWORKER_LIBRARY_DIR})
install(FILES "${TENSORFLOW_LIB_DIR}/libtensorflow_cc.so.2" "${TENSORFLOW_LIB_DIR}/libtensorflow_framework.so.2"
  DESTINATION ${MLWORKER_LIBRARY_DIR})

# Installed without their debug sections (the build keeps them, and the split .dwo
# files stay beside its objects). TensorFlow's libraries come without any.
install(CODE "
  foreach(file bin/mlworker ${MLWORKER_LIBRARY_DIR}/libmlworker_jobs.so ${MLWORKER_LIBRARY_DIR}/libmlworker_messages.so
    ${MLWORKER_LIBRARY_DIR}/libmlworker_base.so)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"Cannot strip \${file}\")
    endif()
  endforeach()
")

include(${CMAKE_CURRENT_LIST_DIR}/PackageIdentity.cmake)
set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_THREADS 0)  # every core, where the compressor can use them

# The .deb installs under /usr: /usr/bin/mlworker and /usr/lib/mlworker/. Its run-time
# dependencies are the packages that hold the system libraries the binaries need, as
# dpkg-shlibdeps finds them on the building machine; TensorFlow's libraries are the
# package's own.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "mlworker developers <mlworker@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# TensorFlow's libraries and ours are the package's own, private to it: dpkg-shlibdeps
# runs in the staged tree, where they stand in usr/lib/mlworker/.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${MLWORKER_LIBRARY_DIR})
# xz: every dpkg reads it, and it packs TensorFlow's 814 MB library far smaller than
# gzip does (the README gives the times and sizes).
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
