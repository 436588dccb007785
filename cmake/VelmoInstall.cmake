# Installation: the two programs, the driver bundle, VelmoCore with the platform stand-in it is
# built on, and a CMake package (Velmo::VelmoCore) and pkg-config file (velmocore) for front ends.
#
#   bin/velmoctl, bin/velmo-router, bin/velmo-audiod
#   LIBDIR/                     VelmoCore's static libraries and the stand-in's static ones
#                               (LIBDIR is lib/x86_64-linux-gnu on Debian)
#   LIBDIR/velmo/               the stand-in's two shared libraries, private to the programs (found
#                               through their run path, never on the linker's search path), and
#                               ZentariAudioEngine.driver, the driver bundle the install script copies
#   include/velmo/VelmoCore/    VelmoCore's headers (<VelmoCore/RoutingEngine.hpp>)
#   include/velmo/platform/     the stand-in's headers
#   include/velmo/ZentariAudioEngine/DriverContract.h
#   LIBDIR/cmake/VelmoCore/     VelmoCoreConfig.cmake, its version file and the exported targets
#   LIBDIR/pkgconfig/velmocore.pc
#   libexec/velmo/              install-audio-drivers.sh (whose default folder is LIBDIR/velmo)
#                               and uninstall-driver.sh
#   share/velmo/page/           the control page's files (index.html, style.css, app.js), which
#                               velmo-router finds at ../share/velmo/page from its own folder
#   share/man/                  velmoctl(1), velmo-router(1), velmo-machine(5), velmo-configuration(5),
#                               velmo-audiod(8),
#                               compressed
#   share/doc/velmo/, share/doc/libvelmocore-dev/   the copyright file and the changelog
include(CMakePackageConfigHelpers)

set(VELMO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VelmoCore)
set(VELMO_INSTALL_PRIVATELIBDIR ${CMAKE_INSTALL_LIBDIR}/velmo)
set(VELMO_INSTALL_DRIVERDIR ${VELMO_INSTALL_PRIVATELIBDIR})

# The libraries VelmoCore consists of, and everything of the stand-in they link.
set(VELMO_EXPORTED_TARGETS
  VelmoCore VelmoSupport VelmoConfiguration VelmoHAL VelmoDriverControl VelmoMixing VelmoEngine VelmoRouting
  ZentariDriverContract
  VelmoFoundation VelmoSystem VelmoDispatch VelmoCoreFoundation VelmoAudioServerPlugIn VelmoPlugInHost
  VelmoSimulatedMachine VelmoAudioWire VelmoRealTimeScope VelmoAudioService VelmoAVFoundation)

# The programs and the driver find the stand-in's shared libraries relative to where they are
# installed, so the installed tree can be moved as a whole. A driver copied into the emulated
# machine finds them already loaded by the process that loads it.
file(RELATIVE_PATH _velmo_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${VELMO_INSTALL_PRIVATELIBDIR})
file(RELATIVE_PATH _velmo_driver_to_lib
     /${VELMO_INSTALL_DRIVERDIR}/ZentariAudioEngine.driver/Contents/MacOS /${VELMO_INSTALL_PRIVATELIBDIR})
set_target_properties(velmoctl velmo-router velmo-audiod PROPERTIES INSTALL_RPATH "$ORIGIN/${_velmo_bin_to_lib}")
set_target_properties(ZentariAudioEngine PROPERTIES INSTALL_RPATH "$ORIGIN/${_velmo_driver_to_lib}")

install(TARGETS velmoctl velmo-router velmo-audiod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(TARGETS ${VELMO_EXPORTED_TARGETS} EXPORT VelmoCoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${VELMO_INSTALL_PRIVATELIBDIR} COMPONENT programs
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# The bundle keeps its layout (Contents/Info.plist, Contents/MacOS/ZentariAudioEngine).
install(TARGETS ZentariAudioEngine
  LIBRARY DESTINATION ${VELMO_INSTALL_DRIVERDIR}/ZentariAudioEngine.driver/Contents/MacOS COMPONENT programs)
install(FILES $<TARGET_PROPERTY:ZentariAudioEngine,ZENTARI_BUNDLE_DIR>/Contents/Info.plist
  DESTINATION ${VELMO_INSTALL_DRIVERDIR}/ZentariAudioEngine.driver/Contents COMPONENT programs)

# The scripts that install the bundle into the emulated machine and remove it again. The installed
# install script takes the installed bundle's folder when it is given none:
#   <prefix>/libexec/velmo/install-audio-drivers.sh velmo [<prefix>/LIBDIR/velmo]
file(RELATIVE_PATH _velmo_libexec_to_driver /${CMAKE_INSTALL_LIBEXECDIR}/velmo /${VELMO_INSTALL_DRIVERDIR})
file(READ ${PROJECT_SOURCE_DIR}/scripts/install-audio-drivers.sh _velmo_install_script)
string(REPLACE "\ndefault_folder=\n" "\ndefault_folder=\"$(dirname \"$0\")/${_velmo_libexec_to_driver}\"\n"
       _velmo_installed_script "${_velmo_install_script}")
if(_velmo_installed_script STREQUAL _velmo_install_script)
  message(FATAL_ERROR "scripts/install-audio-drivers.sh has no line 'default_folder=' to set")
endif()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/installed/install-audio-drivers.sh
     CONTENT "${_velmo_installed_script}" @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/installed/install-audio-drivers.sh ${PROJECT_SOURCE_DIR}/scripts/uninstall-driver.sh
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/velmo COMPONENT programs)

# Headers. VelmoCore's subsystems include each other, so all their headers are installed; the
# tests' access to the routing engine's inside (testing/) is not part of the library, and what
# the tests share lives in tests/support.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/VelmoCore/ DESTINATION ${VELMO_INSTALL_INCLUDEDIR}/VelmoCore
  COMPONENT development
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h"
  PATTERN "testing" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/driver/include/ DESTINATION ${VELMO_INSTALL_INCLUDEDIR}
  COMPONENT development)
foreach(framework AVFoundation AudioService AudioWire CoreAudio CoreFoundation Dispatch PlugInHost RealTimeGuard System)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${framework}/include/
    DESTINATION ${VELMO_INSTALL_PLATFORM_INCLUDEDIR} COMPONENT development)
endforeach()
# Foundation's headers sit beside its sources and are included as "Foundation/X.hpp".
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/Foundation/ DESTINATION ${VELMO_INSTALL_PLATFORM_INCLUDEDIR}/Foundation
  COMPONENT development FILES_MATCHING PATTERN "*.hpp")

install(EXPORT VelmoCoreTargets NAMESPACE Velmo:: DESTINATION ${VELMO_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VelmoCoreConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VelmoCoreConfig.cmake INSTALL_DESTINATION ${VELMO_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may break the interface, so only the same minor version matches.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VelmoCoreConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VelmoCoreConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/VelmoCoreConfigVersion.cmake
  DESTINATION ${VELMO_INSTALL_CMAKEDIR} COMPONENT development)

# The pkg-config file lists the static libraries in link order: each before the ones it uses. Its
# prefix is relative to where it is installed, so that `cmake --install --prefix` anywhere works.
# The stand-in's headers are included as system headers, as the platform's own are: their
# four-character constants ('dev#') then give no warning in a front end's build.
file(RELATIVE_PATH VELMO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VELMO_PC_TO_PREFIX "${VELMO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmocore.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velmocore.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velmocore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

install(FILES ${VELMO_PAGE_SOURCES} DESTINATION ${CMAKE_INSTALL_DATADIR}/velmo/page COMPONENT programs)

# Manual pages and the changelog are installed compressed, as man and Debian expect; gzip -n keeps
# no name or time stamp, so the same page always gives the same bytes.
find_program(VELMO_GZIP gzip REQUIRED)
set(_velmo_man_pages velmoctl.1 velmo-router.1 velmo-machine.5 velmo-configuration.5 velmo-audiod.8)
list(TRANSFORM _velmo_man_pages PREPEND man/ OUTPUT_VARIABLE _velmo_docs)
list(APPEND _velmo_docs packaging/changelog)
set(_velmo_compressed)
foreach(source IN LISTS _velmo_docs)
  get_filename_component(name ${source} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/installed/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${copy}
    COMMAND ${VELMO_GZIP} -9 -n -f ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND _velmo_compressed ${copy}.gz)
endforeach()
add_custom_target(velmo-compressed-docs ALL DEPENDS ${_velmo_compressed})
foreach(page IN LISTS _velmo_man_pages)
  string(REGEX REPLACE ".*\\." "man" section ${page})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/installed/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section}
    COMPONENT programs)
endforeach()

# Each package's documentation folder holds the copyright file and the changelog.
foreach(component_package programs:velmo development:libvelmocore-dev)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/installed/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
