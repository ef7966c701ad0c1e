# The DLL's shape on Windows: five exports with fixed ordinals from a
# module-definition file, a version resource, no entry point and no
# run-time start-up code, and nothing imported but the C run-time's heap,
# descriptor file I/O and memory and string functions.
#
# Without the start-up files the loader runs none of the library's code on
# load or unload: the library keeps no global state that would need it.
# msvcrt.dll initialises itself when the loader brings it in for our
# imports; libgcc supplies the 64-bit division and stack probes of a 32-bit
# target.  tests/dll_shape.cmake checks the result.
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/src/hix.rc.in ${PROJECT_BINARY_DIR}/hix.rc @ONLY)
target_sources(hix PRIVATE ${PROJECT_SOURCE_DIR}/src/hix.def ${PROJECT_BINARY_DIR}/hix.rc)
set_target_properties(hix PROPERTIES PREFIX "lib" IMPORT_PREFIX "lib")
target_link_options(hix PRIVATE -nostartfiles -nostdlib -Wl,--entry=0 -Wl,--enable-stdcall-fixup)
target_link_libraries(hix PRIVATE msvcrt gcc)
