# The DLL's shape on Windows: five exports with fixed ordinals from a
# module-definition file, a version resource, and no run-time library but
# KERNEL32 and the C runtime.
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/src/hix.rc.in ${PROJECT_BINARY_DIR}/hix.rc @ONLY)
target_sources(hix PRIVATE ${PROJECT_SOURCE_DIR}/src/hix.def ${PROJECT_BINARY_DIR}/hix.rc)
set_target_properties(hix PROPERTIES PREFIX "lib" IMPORT_PREFIX "lib")
target_link_options(hix PRIVATE -static-libgcc -Wl,--enable-stdcall-fixup)
