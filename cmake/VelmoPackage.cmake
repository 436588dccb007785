# Debian packages of the installed project (cpack in the build directory):
#   velmo             the programs, the driver bundle and its scripts, the manual pages, and the
#                     stand-in's two shared libraries, private to the programs
#   libvelmocore-dev  VelmoCore's static libraries, headers, CMake package and pkg-config file
#   velmo-dbgsym      the programs' and the driver's debug symbols (a .ddeb), split off the
#                     stripped binaries of the velmo package
# The programs' library dependencies are found by dpkg-shlibdeps; the development package
# depends on the packages that give what VelmoCore's package and pkg-config file look for.
# Build the packages from an optimised build with debug information (the release preset).

# The package's version is the project's, and the changelog's newest entry must say so.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _velmo_changelog_top LIMIT_COUNT 1)
if(NOT _velmo_changelog_top MATCHES "^velmo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's newest entry is not version ${PROJECT_VERSION}: ${_velmo_changelog_top}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VENDOR Zentari)
set(CPACK_PACKAGE_CONTACT "Velmo developers <velmo@zentari.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${VELMO_INSTALL_PRIVATELIBDIR})
# Binaries are stripped; their debug symbols go to the -dbgsym package. CPack's own debug package
# needs a few repairs before Debian's tools accept it (RepairDebugSymbols.cmake).
set(CPACK_DEBIAN_PROGRAMS_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/RepairDebugSymbols.cmake)

# Each description's first line is its package's synopsis (no package-wide summary is set, so
# that CPack does not put one before it).
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME velmo)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "audio routing between applications, devices and virtual devices
Velmo publishes virtual loopback audio devices through its driver,
ZentariAudioEngine, and routes applications, system audio and input
devices into them and out to real outputs.
.
This package holds the command-line tool velmoctl, the routing host
velmo-router, the audio daemon velmo-audiod, the driver bundle with the
scripts that install it into the emulated machine, and their manual pages.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelmocore-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Velmo's core library for audio routing front ends
VelmoCore keeps the user's routing configuration, reads the audio
hardware, controls the ZentariAudioEngine driver and runs the routing
engine that front ends such as velmo-router are built on.
.
This package holds VelmoCore's static libraries and headers, with a
CMake package (find_package(VelmoCore)) and a pkg-config file
(velmocore).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "velmo (= ${PROJECT_VERSION}), nlohmann-json3-dev (>= 3.10), libutf8proc-dev, libsndfile1-dev, libsamplerate0-dev, pkg-config")

include(CPack)
cpack_add_component(programs DISPLAY_NAME "Programs")
cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS programs)
