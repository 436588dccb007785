# Builds the Debian packages of the build in BUILD_DIR into WORK_DIR and inspects them with
# dpkg-deb: what each holds and what it depends on.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})

# What each package must hold, and what its control fields must match.
set(velmo_files ./usr/bin/velmoctl ./usr/bin/velmo-router ./usr/bin/velmo-audiod ./usr/lib/libVelmoSystem.so ./usr/lib/libVelmoCoreFoundation.so
    ./usr/share/velmo/ZentariAudioEngine.driver/Contents/MacOS/ZentariAudioEngine
    ./usr/share/velmo/ZentariAudioEngine.driver/Contents/Info.plist ./usr/libexec/velmo/install-audio-drivers.sh
    ./usr/share/man/man1/velmoctl.1 ./usr/share/man/man1/velmo-router.1 ./usr/share/man/man5/velmo-machine.5
    ./usr/share/man/man8/velmo-audiod.8)
set(velmo_controls "Depends:[^\n]*libsndfile1" "Depends:[^\n]*libplist" "Depends:[^\n]*libutf8proc")
set(libvelmocore-dev_files ./usr/lib/libVelmoRouting.a ./usr/lib/cmake/VelmoCore/VelmoCoreConfig.cmake
    ./usr/lib/cmake/VelmoCore/VelmoCoreConfigVersion.cmake ./usr/lib/pkgconfig/velmocore.pc
    ./usr/include/velmo/VelmoCore/RoutingEngine.hpp ./usr/include/velmo/platform/System/EmulatedSystem.h)
set(libvelmocore-dev_controls "Depends:[^\n]*velmo \\(= ${VERSION}\\)" "Depends:[^\n]*nlohmann-json3-dev"
    "Depends:[^\n]*libsndfile1-dev")
foreach(name velmo libvelmocore-dev)
  set(files ${${name}_files})
  set(controls ${${name}_controls})
  file(GLOB deb ${WORK_DIR}/${name}_${VERSION}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${name} ${VERSION} in ${WORK_DIR}")
  endif()
  run(dpkg-deb -c ${deb})
  set(contents "${out}")
  foreach(file IN LISTS files)
    string(FIND "${contents}" " ${file}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name} lacks ${file}:\n${contents}")
    endif()
  endforeach()
  run(dpkg-deb -I ${deb})
  foreach(control IN LISTS controls)
    if(NOT out MATCHES "${control}")
      message(FATAL_ERROR "${name}'s control does not match ${control}:\n${out}")
    endif()
  endforeach()
endforeach()
