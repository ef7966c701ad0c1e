# Installation: the header, the shared library with a development link,
# the tool, a pkg-config file, a CMake package giving hix::hix and the
# manual pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS hix EXPORT hixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/hix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(NOT WIN32)
  # libhix.so, made beside the library in src/CMakeLists.txt.
  install(FILES $<TARGET_FILE_DIR:hix>/libhix.so DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT hixTargets NAMESPACE hix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/hix)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/hixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/hixConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/hix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/hixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/hixConfig.cmake ${PROJECT_BINARY_DIR}/hixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/hix)

# hix.pc names the prefix installed into (that of `cmake --install --prefix`
# too), written when installing, so pkg-config prints plain paths; pkgconf's
# --define-prefix still finds a tree that was moved.
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/hix.pc.in\" \"${PROJECT_BINARY_DIR}/hix.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/hix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Manual pages: hix(3) for the library, with a name for each function, and hix(1) for the tool.
install(FILES ${PROJECT_SOURCE_DIR}/man/hix.3 ${PROJECT_SOURCE_DIR}/man/hix_info.3
              ${PROJECT_SOURCE_DIR}/man/hix_open.3 ${PROJECT_SOURCE_DIR}/man/hix_read.3
              ${PROJECT_SOURCE_DIR}/man/hix_seek.3 ${PROJECT_SOURCE_DIR}/man/hix_close.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The tool carries the reader in itself: it needs no run path to libhix.
if(TARGET hix_tool)
  install(TARGETS hix_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Its modules, where it looks for them: <libdir>/hix (tools/CMakeLists.txt).
  if(HIX_TOOL_MODULES)
    install(TARGETS ${HIX_TOOL_MODULES} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/hix)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/man/hix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
