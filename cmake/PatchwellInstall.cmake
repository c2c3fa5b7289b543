# `cmake --install`: what a launcher author needs under one prefix.
#
#   include/patchwell/patchwell.h        the public header
#   lib/libpatchwell.so.<version>        the library, with its soname link and the
#                                        development link libpatchwell.so (POSIX)
#   bin/Patchwell.dll, lib/Patchwell.dll.a   the DLL and its import library (Windows)
#   bin/patchwell[.exe]                  the command-line tool (it finds the library
#                                        beside itself or in ../lib)
#   lib/cmake/Patchwell/                 find_package(Patchwell): Patchwell::patchwell to
#                                        link the library, Patchwell::headers for a
#                                        launcher that loads it at run time
#   lib/pkgconfig/patchwell.pc           pkg-config --cflags --libs patchwell
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(PATCHWELL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Patchwell)

install(TARGETS patchwell patchwell_headers EXPORT PatchwellTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/patchwell/patchwell.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/patchwell)
install(TARGETS patchwell_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT PatchwellTargets NAMESPACE Patchwell:: DESTINATION ${PATCHWELL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PatchwellConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/PatchwellConfig.cmake
                              INSTALL_DESTINATION ${PATCHWELL_INSTALL_CMAKEDIR})
# The library's interface has been the same since its first version: any version of
# the same major version will do.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/PatchwellConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/PatchwellConfig.cmake ${PROJECT_BINARY_DIR}/PatchwellConfigVersion.cmake
        DESTINATION ${PATCHWELL_INSTALL_CMAKEDIR})

# patchwell.pc finds its prefix from where it lies, so a tree installed with
# `cmake --install --prefix DIR` (or moved) still describes itself.
file(RELATIVE_PATH pw_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pw_pc_to_prefix "${pw_pc_to_prefix}")
if(WIN32)
  set(pw_pc_link_name Patchwell)  # -lPatchwell finds Patchwell.dll.a
else()
  set(pw_pc_link_name patchwell)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/patchwell.pc.in ${PROJECT_BINARY_DIR}/patchwell.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/patchwell.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
