# Installation: the two programs, the driver bundle, VelmoCore with the platform stand-in it is
# built on, and a CMake package (Velmo::VelmoCore) and pkg-config file (velmocore) for front ends.
#
#   bin/velmoctl, bin/velmo-router, bin/velmo-audiod
#   lib/                        VelmoCore's static libraries, the stand-in's static and shared ones
#   include/velmo/VelmoCore/    VelmoCore's headers (<VelmoCore/RoutingEngine.hpp>)
#   include/velmo/platform/     the stand-in's headers
#   include/velmo/ZentariAudioEngine/DriverContract.h
#   lib/cmake/VelmoCore/        VelmoCoreConfig.cmake, its version file and the exported targets
#   lib/pkgconfig/velmocore.pc
#   share/velmo/ZentariAudioEngine.driver   the driver bundle, for the install script to copy
#   libexec/velmo/              install-audio-drivers.sh and uninstall-driver.sh
#   share/man/                  velmoctl(1), velmo-router(1), velmo-machine(5), velmo-audiod(8)
include(CMakePackageConfigHelpers)

set(VELMO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VelmoCore)
set(VELMO_INSTALL_DRIVERDIR ${CMAKE_INSTALL_DATADIR}/velmo)

# The libraries VelmoCore consists of, and everything of the stand-in they link.
set(VELMO_EXPORTED_TARGETS
  VelmoCore VelmoSupport VelmoConfiguration VelmoHAL VelmoDriverControl VelmoMixing VelmoEngine VelmoRouting
  ZentariDriverContract
  VelmoFoundation VelmoSystem VelmoDispatch VelmoCoreFoundation VelmoAudioServerPlugIn VelmoPlugInHost
  VelmoSimulatedMachine VelmoAudioWire VelmoRealTimeScope VelmoAudioService VelmoAVFoundation)

# The programs and the driver find the stand-in's shared libraries relative to where they are
# installed, so the installed tree can be moved as a whole.
file(RELATIVE_PATH _velmo_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH _velmo_driver_to_lib
     /${VELMO_INSTALL_DRIVERDIR}/ZentariAudioEngine.driver/Contents/MacOS /${CMAKE_INSTALL_LIBDIR})
set_target_properties(velmoctl velmo-router velmo-audiod PROPERTIES INSTALL_RPATH "$ORIGIN/${_velmo_bin_to_lib}")
set_target_properties(ZentariAudioEngine PROPERTIES INSTALL_RPATH "$ORIGIN/${_velmo_driver_to_lib}")

install(TARGETS velmoctl velmo-router velmo-audiod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(TARGETS ${VELMO_EXPORTED_TARGETS} EXPORT VelmoCoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programs
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# The bundle keeps its layout (Contents/Info.plist, Contents/MacOS/ZentariAudioEngine).
install(TARGETS ZentariAudioEngine
  LIBRARY DESTINATION ${VELMO_INSTALL_DRIVERDIR}/ZentariAudioEngine.driver/Contents/MacOS COMPONENT programs)
install(FILES $<TARGET_PROPERTY:ZentariAudioEngine,ZENTARI_BUNDLE_DIR>/Contents/Info.plist
  DESTINATION ${VELMO_INSTALL_DRIVERDIR}/ZentariAudioEngine.driver/Contents COMPONENT programs)

# The scripts that install the bundle into the emulated machine and remove it again:
#   <prefix>/libexec/velmo/install-audio-drivers.sh velmo <prefix>/share/velmo
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/install-audio-drivers.sh ${PROJECT_SOURCE_DIR}/scripts/uninstall-driver.sh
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
file(RELATIVE_PATH VELMO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VELMO_PC_TO_PREFIX "${VELMO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmocore.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velmocore.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velmocore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/man/velmoctl.1 ${PROJECT_SOURCE_DIR}/man/velmo-router.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/man/velmo-machine.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/man/velmo-audiod.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT programs)
