# Builds the Debian packages of the build in BUILD_DIR into WORK_DIR and checks them: what each
# holds and what it depends on, that Debian's checker (lintian) has nothing to say of them, and
# that the tree they unpack to works (InstalledTree.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})

execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT multiarch)
  set(multiarch x86_64-linux-gnu)
endif()
set(libdir ./usr/lib/${multiarch})

# What each package must hold and must not, and what its control fields must match.
set(velmo_files ./usr/bin/velmoctl ./usr/bin/velmo-router ./usr/bin/velmo-audiod
    ${libdir}/velmo/libVelmoSystem.so ${libdir}/velmo/libVelmoCoreFoundation.so
    ${libdir}/velmo/ZentariAudioEngine.driver/Contents/MacOS/ZentariAudioEngine
    ${libdir}/velmo/ZentariAudioEngine.driver/Contents/Info.plist ./usr/libexec/velmo/install-audio-drivers.sh
    ./usr/share/man/man1/velmoctl.1.gz ./usr/share/man/man1/velmo-router.1.gz ./usr/share/man/man5/velmo-machine.5.gz
    ./usr/share/man/man8/velmo-audiod.8.gz ./usr/share/man/man5/velmo-configuration.5.gz
    ./usr/share/velmo/page/index.html ./usr/share/velmo/page/style.css ./usr/share/velmo/page/app.js
    ./usr/share/doc/velmo/copyright ./usr/share/doc/velmo/changelog.gz)
# The driver bundle is architecture-dependent: never under share/.
set(velmo_absent "/usr/share/velmo/ZentariAudioEngine.driver" "${libdir}/libVelmo" "/usr/lib/debug/")
set(velmo_controls "Depends:[^\n]*libsndfile1" "Depends:[^\n]*libplist" "Depends:[^\n]*libutf8proc"
    "Description: [^\n]*\n [^\n]")
set(libvelmocore-dev_files ${libdir}/libVelmoRouting.a ${libdir}/cmake/VelmoCore/VelmoCoreConfig.cmake
    ${libdir}/cmake/VelmoCore/VelmoCoreConfigVersion.cmake ${libdir}/pkgconfig/velmocore.pc
    ./usr/include/velmo/VelmoCore/RoutingEngine.hpp ./usr/include/velmo/platform/System/EmulatedSystem.h
    ./usr/share/doc/libvelmocore-dev/copyright ./usr/share/doc/libvelmocore-dev/changelog.gz)
set(libvelmocore-dev_absent "/usr/bin/" "/usr/share/man/")
set(libvelmocore-dev_controls "Depends:[^\n]*velmo \\(= ${VERSION}\\)" "Depends:[^\n]*nlohmann-json3-dev"
    "Depends:[^\n]*libsndfile1-dev")
set(velmo-dbgsym_files ./usr/share/doc/velmo-dbgsym)
set(velmo-dbgsym_absent "/usr/bin/")
set(velmo-dbgsym_controls "Depends:[^\n]*velmo \\(= ${VERSION}\\)")
set(packages)
foreach(name velmo libvelmocore-dev velmo-dbgsym)
  file(GLOB deb ${WORK_DIR}/${name}_${VERSION}_*.deb ${WORK_DIR}/${name}_${VERSION}_*.ddeb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${name} ${VERSION} in ${WORK_DIR}")
  endif()
  list(APPEND packages ${deb})
  run(dpkg-deb -c ${deb})
  set(contents "${out}")
  foreach(file IN LISTS ${name}_files)
    if(NOT contents MATCHES " ${file}[/\n ]")
      message(FATAL_ERROR "${name} lacks ${file}:\n${contents}")
    endif()
  endforeach()
  foreach(path IN LISTS ${name}_absent)
    string(FIND "${contents}" "${path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${name} holds ${path}:\n${contents}")
    endif()
  endforeach()
  run(dpkg-deb -I ${deb})
  foreach(control IN LISTS ${name}_controls)
    if(NOT out MATCHES "${control}")
      message(FATAL_ERROR "${name}'s control does not match ${control}:\n${out}")
    endif()
  endforeach()
endforeach()

list(GET packages 0 velmo_deb)
list(GET packages 1 development_deb)
list(GET packages 2 debug_deb)

# Debian's checker finds nothing to say: no error, no warning.
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is not installed (scripts/setup installs it)")
endif()
execute_process(COMMAND ${LINTIAN} --no-tag-display-limit ${packages} RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(out MATCHES "(^|\n)[EW]: " OR NOT result EQUAL 0)
  message(FATAL_ERROR "lintian (${result}):\n${out}\n${err}")
endif()

# The packages unpack to a tree that works as an installed one.
set(PREFIX ${WORK_DIR}/unpacked/usr)
run(dpkg-deb -x ${velmo_deb} ${WORK_DIR}/unpacked)
run(dpkg-deb -x ${development_deb} ${WORK_DIR}/unpacked)
run(dpkg-deb -x ${debug_deb} ${WORK_DIR}/debug)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledTree.cmake)

# Every binary is stripped, and its debug symbols are in the debug package under its build ID.
foreach(binary bin/velmoctl bin/velmo-router bin/velmo-audiod lib/${multiarch}/velmo/libVelmoSystem.so
               lib/${multiarch}/velmo/ZentariAudioEngine.driver/Contents/MacOS/ZentariAudioEngine)
  run(readelf -S -n ${PREFIX}/${binary})
  if(out MATCHES "\\.debug_info")
    message(FATAL_ERROR "${binary} is not stripped")
  endif()
  if(NOT out MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${binary} has no build ID:\n${out}")
  endif()
  set(debug_file ${WORK_DIR}/debug/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  if(NOT EXISTS ${debug_file})
    message(FATAL_ERROR "no debug symbols for ${binary} (${debug_file})")
  endif()
  run(readelf -S ${debug_file})
  if(NOT out MATCHES "\\.debug_info")
    message(FATAL_ERROR "${debug_file} holds no debug information")
  endif()
endforeach()
