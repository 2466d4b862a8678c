# What `cmake --install` gives an application: the shared library (and the stand-ins for the box's own libraries it
# links on a PC), the public headers, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed programs and libraries find their neighbours in the same tree.
set_target_properties(kestrel nexus raptor_core PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS kestrel nexus raptor_core LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/kestrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING
        PATTERN "*.h")

set(KESTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrel)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kestrelConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/kestrelConfig.cmake INSTALL_DESTINATION ${KESTREL_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kestrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kestrelConfig.cmake ${CMAKE_BINARY_DIR}/kestrelConfigVersion.cmake
        DESTINATION ${KESTREL_CMAKE_DIR})

# The pkg-config file finds the prefix from where it lies, so the tree can be installed anywhere.
file(RELATIVE_PATH KESTREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/kestrel.pc.in ${CMAKE_BINARY_DIR}/kestrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kestrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
