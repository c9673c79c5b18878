# What `cmake --install` puts under the prefix: the library and its headers,
# the programs when they are built, a CMake package (tesknetConfig.cmake,
# tesknetConfigVersion.cmake and the exported target tesknet::tesknet) and
# tesknet.pc. Every path inside them is relative to where they were installed,
# so an installed prefix can be moved.
include(CMakePackageConfigHelpers)

set(TESKNET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tesknet)
set(TESKNET_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set_target_properties(tesknet PROPERTIES EXPORT_NAME tesknet)
install(TARGETS tesknet EXPORT tesknetTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILE_SET generated_headers DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tesknetTargets NAMESPACE tesknet:: DESTINATION ${TESKNET_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/tesknetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tesknetConfig.cmake
  INSTALL_DESTINATION ${TESKNET_CMAKE_DIR})
# Any 0.x.y at least the one asked for satisfies find_package(tesknet 0.x);
# a new major version does not.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/tesknetConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tesknetConfig.cmake
              ${PROJECT_BINARY_DIR}/tesknetConfigVersion.cmake
        DESTINATION ${TESKNET_CMAKE_DIR})

# The libraries tesknet links publicly, as linker flags: the thread flag, and
# -lNAME for a plain library name (a platform's socket library, say).
set(TESKNET_PC_LIBS "")
get_target_property(TESKNET_LINKS tesknet INTERFACE_LINK_LIBRARIES)
foreach(link IN LISTS TESKNET_LINKS)
  if(link STREQUAL "Threads::Threads")
    string(APPEND TESKNET_PC_LIBS " -pthread")
  elseif(NOT TARGET ${link} AND link MATCHES "^[A-Za-z0-9_.+-]+$")
    string(APPEND TESKNET_PC_LIBS " -l${link}")
  endif()
endforeach()
# With TLS, OpenSSL's own pkg-config names: a static link takes them with
# pkg-config --static.
set(TESKNET_PC_REQUIRES_PRIVATE "")
if(TESKNET_TLS)
  set(TESKNET_PC_REQUIRES_PRIVATE "Requires.private: libssl libcrypto\n")
endif()
file(RELATIVE_PATH TESKNET_PC_TO_PREFIX
     ${CMAKE_INSTALL_PREFIX}/${TESKNET_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TESKNET_PC_TO_PREFIX "${TESKNET_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tesknet.pc.in ${PROJECT_BINARY_DIR}/tesknet.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tesknet.pc DESTINATION ${TESKNET_PKGCONFIG_DIR})

if(TESKNET_BUILD_PROGRAMS)
  # Installed programs find a shared libtesknet beside them, wherever the
  # prefix has moved.
  file(RELATIVE_PATH TESKNET_BIN_TO_LIB
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(dns_check http_fetch PROPERTIES
                        INSTALL_RPATH "$ORIGIN/${TESKNET_BIN_TO_LIB}")
  install(TARGETS dns_check http_fetch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# `cpack -G DEB` in a build folder makes a Debian package of the same
# install, under /usr; `dpkg -i` of it makes find_package(tesknet) and
# pkg-config find tesknet with no prefix given.
if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME tesknet)
  set(CPACK_PACKAGE_VENDOR "the tesknet developers")
  set(CPACK_PACKAGE_CONTACT "the tesknet developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  find_program(TESKNET_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(TESKNET_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  include(CPack)
endif()
