# What `cmake --install` puts where (GNUInstallDirs places, so a /usr prefix
# gives Debian's layout), the CMake package and pkg-config file for service
# authors, the systemd unit, and the Debian package made from the same rules.

set(VORN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornserver)
set(VORN_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/vornserver)

# Libraries, with their sonames. vorn_headers carries the include paths of
# the installed tree; oster comes along because vornserver names it.
install(TARGETS vornserver oster vorn_headers EXPORT vornserverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Public headers: every header of the library's layers, which is what a
# service program includes, and the oster headers they include in turn
# (oster keeps two private ones).
foreach(layer IN ITEMS core util config chat process xps servlet xas)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${layer}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vornserver/${layer}
    FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/config/install_dirs.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vornserver/config)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/oster/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/oster
  FILES_MATCHING PATTERN "*.h" PATTERN "gmime_support.h" EXCLUDE PATTERN "locale_impl.h" EXCLUDE)

# Programs: the master in sbin, what a user runs in bin, what the master
# starts in daemon_directory. A new program must be placed here.
set(vorn_user_programs xps xas vornmap vornctl)
set(vorn_service_programs echod xpsd xasd proxymap)
get_property(vorn_programs GLOBAL PROPERTY VORN_PROGRAMS)
foreach(name IN LISTS vorn_programs)
  if(name STREQUAL "master")
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  elseif(name IN_LIST vorn_user_programs)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  elseif(name IN_LIST vorn_service_programs)
    install(TARGETS ${name} RUNTIME DESTINATION ${VORN_LIBEXEC_DIR})
  else()
    message(FATAL_ERROR "programs/${name}.cpp: say in cmake/VornInstall.cmake where it is installed")
  endif()
endforeach()
install(TARGETS letterkit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Loadable modules: the example servlet module beside the libraries, the
# nginx relay module where Debian's nginx keeps its modules.
install(TARGETS formapp LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vornserver)
if(VORN_XASP_MODULE)
  install(FILES ${VORN_XASP_MODULE} DESTINATION lib/nginx/modules)
endif()

# The demo configuration as an example, with the installed paths of the
# service programs and of formapp filled in (the copy in examples/ points
# into the build tree).
file(READ ${PROJECT_SOURCE_DIR}/examples/main.conf vorn_main_conf)
string(REGEX REPLACE "\n# Paths are relative to the directory the master runs in;[^\n]*\n#[^\n]*\n"
  "\n# Copy this directory to ${VORN_INSTALL_CONFIG_DIR} (the master's default);\n# vornserver.service runs the master in /var/lib/vornserver, where the\n# relative paths below (the tables) are taken.\n"
  vorn_main_conf "${vorn_main_conf}")
# The lock files, sockets and tables go to the unit's state directory, named
# absolutely so that vornctl, run anywhere, finds the master's.
foreach(param IN ITEMS process_id_directory queue_directory)
  string(REGEX REPLACE "\n${param} = [^\n]*" "\n${param} = /var/lib/vornserver"
    vorn_main_conf "${vorn_main_conf}")
endforeach()
string(REGEX REPLACE "\ndaemon_directory = [^\n]*" "\ndaemon_directory = ${VORN_INSTALL_DAEMON_DIR}"
  vorn_main_conf "${vorn_main_conf}")
string(REGEX REPLACE "\nxasd_servlet_modules = [^\n]*"
  "\nxasd_servlet_modules = ${CMAKE_INSTALL_FULL_LIBDIR}/vornserver/formapp.so"
  vorn_main_conf "${vorn_main_conf}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/generated/examples/main.conf CONTENT "${vorn_main_conf}")
install(FILES ${PROJECT_BINARY_DIR}/generated/examples/main.conf
  ${PROJECT_SOURCE_DIR}/examples/master.conf ${PROJECT_SOURCE_DIR}/examples/vornlog.properties
  ${PROJECT_SOURCE_DIR}/examples/nginx.conf ${PROJECT_SOURCE_DIR}/examples/xps_access
  ${PROJECT_SOURCE_DIR}/examples/xps_clients ${PROJECT_SOURCE_DIR}/examples/xps_demo
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/xps_hello
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# CMake package: find_package(vornserver CONFIG) gives vornserver::vornserver.
include(CMakePackageConfigHelpers)
install(EXPORT vornserverTargets NAMESPACE vornserver:: DESTINATION ${VORN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/vornserverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/vornserverConfig.cmake INSTALL_DESTINATION ${VORN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/vornserverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/vornserverConfig.cmake
  ${PROJECT_BINARY_DIR}/generated/vornserverConfigVersion.cmake DESTINATION ${VORN_CMAKE_DIR})

# pkg-config: written at install time, so that the prefix in it is the one
# the files went to (cmake --install --prefix may differ from the configured
# one).
set(VORN_PC_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/vornserver.pc.in)
install(CODE "
  set(VORN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VORN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VORN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VORN_PC_VERSION \"${PROJECT_VERSION}\")
  set(VORN_PC_BDB \"${BDB_LINK_NAME}\")
  configure_file(\"${VORN_PC_TEMPLATE}\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/vornserver.pc\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/vornserver.pc\")
")

# The systemd unit of the master.
configure_file(${PROJECT_SOURCE_DIR}/packaging/vornserver.service.in
  ${PROJECT_BINARY_DIR}/generated/vornserver.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/vornserver.service DESTINATION lib/systemd/system)

# Debian package (cpack -G DEB in the build tree). The package's paths are
# the configured ones: configure with -DCMAKE_INSTALL_PREFIX=/usr for it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server framework: master, service programs, libraries and headers")
set(CPACK_PACKAGE_CONTACT "vornserver developers <vornserver@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The relay module is of use only with Debian's nginx, which it loads into.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS nginx)
# The programs need the package's own libraries, which dpkg-shlibdeps finds here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
