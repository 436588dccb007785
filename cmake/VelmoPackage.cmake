# Debian packages of the installed project (cpack -G DEB in the build directory):
#   velmo             the programs, the driver bundle and its scripts, the manual pages, and the
#                     stand-in's two shared libraries they load
#   libvelmocore-dev  VelmoCore's static libraries, headers, CMake package and pkg-config file
# The programs' library dependencies are found by dpkg-shlibdeps; the development package
# depends on the packages that give what VelmoCore's package and pkg-config file look for.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VENDOR Zentari)
set(CPACK_PACKAGE_CONTACT "Velmo developers <velmo@zentari.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Audio routing: virtual loopback devices and the routing between them")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME velmo)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "Audio routing: velmoctl, velmo-router, the audio daemon velmo-audiod and the ZentariAudioEngine driver")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelmocore-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "VelmoCore, the library of Velmo's front ends, with its headers")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "velmo (= ${PROJECT_VERSION}), nlohmann-json3-dev (>= 3.10), libutf8proc-dev, libsndfile1-dev, pkg-config")

include(CPack)
cpack_add_component(programs DISPLAY_NAME "Programs")
cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS programs)
