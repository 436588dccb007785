# Installs the build in BUILD_DIR into a fresh prefix under WORK_DIR, builds the example front
# end in EXAMPLE against it, once through find_package and once through pkg-config, and runs
# both on an empty emulated machine with a configuration of one virtual device.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file bin/velmoctl bin/velmo-router bin/velmo-audiod share/velmo/ZentariAudioEngine.driver/Contents/Info.plist
             share/velmo/ZentariAudioEngine.driver/Contents/MacOS/ZentariAudioEngine
             include/velmo/VelmoCore/RoutingEngine.hpp share/man/man1/velmoctl.1 share/man/man5/velmo-machine.5
             share/man/man8/velmo-audiod.8)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# A build with sanitizers installs instrumented libraries: the front end is built with the same
# sanitizers to link them.
set(flags)
if(SANITIZE)
  list(JOIN SANITIZE "," sanitizers)
  set(flags -fsanitize=${sanitizers})
endif()

# With find_package.
run(${CMAKE_COMMAND} -S ${EXAMPLE} -B ${WORK_DIR}/cmake-build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)

# With pkg-config: the stand-in's shared libraries are found through the run path given here.
file(GLOB_RECURSE pcfile ${prefix}/velmocore.pc)
get_filename_component(pcdir "${pcfile}" DIRECTORY)
get_filename_component(libdir "${pcdir}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(pkg-config --modversion velmocore)
if(NOT out MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "velmocore.pc gives no version: ${out}")
endif()
run(pkg-config --cflags --libs velmocore)
string(STRIP "${out}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
run(${CXX} -std=c++20 ${flags} -o ${WORK_DIR}/velmo-frontend-pc ${EXAMPLE}/main.cpp ${pcflags} -Wl,-rpath,${libdir})

# Both run on an emulated root without the driver (the default machine serves): the configuration loads and
# validates and the routing engine starts and stops.
set(ENV{EMULATED_MACHINE_ROOT} ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${WORK_DIR}/root)
foreach(program ${WORK_DIR}/cmake-build/velmo-frontend ${WORK_DIR}/velmo-frontend-pc)
  run(${program} ${CONFIGURATION})
  if(NOT out MATCHES "^routing 1 device\\(s\\) from [^\n]*\n  Desk Mix\n$")
    message(FATAL_ERROR "${program} printed: ${out}")
  endif()
endforeach()

# The front end answers --help, as every program does.
execute_process(COMMAND ${WORK_DIR}/cmake-build/velmo-frontend --help RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "^usage: velmo-frontend " OR NOT err STREQUAL "")
  message(FATAL_ERROR "velmo-frontend --help gave ${result}:\n${out}\n${err}")
endif()

# A configuration that does not validate is refused before any routing starts.
file(WRITE ${WORK_DIR}/invalid.json [[{"version": 1, "devices": [{"id": "7A564C4D-4F00-4000-8000-000000000001",
  "name": "Desk Mix", "channels": 0, "enabled": true, "sources": [], "monitors": []}]}]])
execute_process(COMMAND ${WORK_DIR}/cmake-build/velmo-frontend ${WORK_DIR}/invalid.json
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 1 OR NOT err MATCHES "^error: " OR NOT out STREQUAL "")
  message(FATAL_ERROR "an invalid configuration gave ${result}:\n${out}\n${err}")
endif()

# The installed programs find the stand-in's shared libraries through their run path, and so
# does the installed driver once the installed script has put it into the emulated machine.
run(${prefix}/bin/velmoctl config show --config ${CONFIGURATION})
if(NOT out MATCHES "Desk Mix")
  message(FATAL_ERROR "the installed velmoctl printed: ${out}")
endif()
run(${prefix}/libexec/velmo/install-audio-drivers.sh velmo ${prefix}/share/velmo)
run(${prefix}/bin/velmoctl status)
if(NOT out MATCHES "driver loaded: +yes")
  message(FATAL_ERROR "the installed driver did not load:\n${out}")
endif()
