# Checks an installed tree under PREFIX (made by `cmake --install` or unpacked from the Debian
# packages): the programs and the manual pages are there and run, the example front end in
# EXAMPLE builds against it once through find_package and once through pkg-config and runs on
# an empty emulated machine with a configuration of one virtual device, and the installed script
# puts the installed driver into the emulated machine, where the installed velmoctl finds it.
# Included by the install tests, which set PREFIX, WORK_DIR, EXAMPLE, CONFIGURATION, CXX,
# GENERATOR, SANITIZE and include Run.cmake.

foreach(file bin/velmoctl bin/velmo-router bin/velmo-audiod include/velmo/VelmoCore/RoutingEngine.hpp
             share/man/man1/velmoctl.1.gz share/man/man1/velmo-router.1.gz share/man/man5/velmo-machine.5.gz
             share/man/man8/velmo-audiod.8.gz share/man/man5/velmo-configuration.5.gz
             share/velmo/page/index.html share/velmo/page/style.css share/velmo/page/app.js
             libexec/velmo/install-audio-drivers.sh libexec/velmo/uninstall-driver.sh)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# LIBDIR is lib/<architecture> unless the build was configured with another one (a build tree
# configured before libraries moved there keeps lib).
file(GLOB bundle ${PREFIX}/lib/*/velmo/ZentariAudioEngine.driver/Contents/MacOS/ZentariAudioEngine
     ${PREFIX}/lib/velmo/ZentariAudioEngine.driver/Contents/MacOS/ZentariAudioEngine)
if(NOT bundle)
  message(FATAL_ERROR "the driver bundle is not in the private library folder LIBDIR/velmo")
endif()

# Every program answers --help, the front end too.
foreach(program bin/velmoctl bin/velmo-router bin/velmo-audiod)
  run(${PREFIX}/${program} --help)
  get_filename_component(name ${program} NAME)
  if(NOT out MATCHES "^usage: ${name}")
    message(FATAL_ERROR "the installed ${name} --help printed: ${out}")
  endif()
endforeach()

# The compressed manual pages are whole.
find_program(GZIP gzip REQUIRED)
run(${GZIP} -t ${PREFIX}/share/man/man1/velmoctl.1.gz ${PREFIX}/share/man/man5/velmo-machine.5.gz)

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
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)

# With pkg-config alone: its flags carry the run path to the stand-in's private shared libraries.
file(GLOB_RECURSE pcfile ${PREFIX}/velmocore.pc)
get_filename_component(pcdir "${pcfile}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(pkg-config --modversion velmocore)
if(NOT out MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "velmocore.pc gives no version: ${out}")
endif()
run(pkg-config --cflags --libs velmocore)
string(STRIP "${out}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
# The flags are all a front end needs: it builds without a warning.
execute_process(COMMAND ${CXX} -std=c++20 ${flags} -o ${WORK_DIR}/velmo-frontend-pc ${EXAMPLE}/main.cpp ${pcflags}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "the front end built with pkg-config's flags gave ${result}:\n${out}\n${err}")
endif()

# Both run on an emulated root without the driver (the default machine serves): the configuration
# loads and validates and the routing engine starts and stops.
set(ENV{EMULATED_MACHINE_ROOT} ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${WORK_DIR}/root)
foreach(program ${WORK_DIR}/cmake-build/velmo-frontend ${WORK_DIR}/velmo-frontend-pc)
  run(${program} ${CONFIGURATION})
  if(NOT out MATCHES "^routing 1 device\\(s\\) from [^\n]*\n  Desk Mix\n$")
    message(FATAL_ERROR "${program} printed: ${out}")
  endif()
endforeach()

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
# does the installed driver once the installed script, given no folder, has put the installed
# bundle into the emulated machine.
run(${PREFIX}/bin/velmoctl config show --config ${CONFIGURATION})
if(NOT out MATCHES "Desk Mix")
  message(FATAL_ERROR "the installed velmoctl printed: ${out}")
endif()
run(${PREFIX}/libexec/velmo/install-audio-drivers.sh velmo)
run(${PREFIX}/bin/velmoctl status)
if(NOT out MATCHES "driver loaded: +yes")
  message(FATAL_ERROR "the installed driver did not load:\n${out}")
endif()
# The installed router finds its control page's files beside itself (share/velmo/page): it listens
# and prints the page's address, which it does only once it has read them.
run(${PREFIX}/bin/velmo-router --config ${CONFIGURATION} --http 0 --for 0.5)
if(NOT out MATCHES "\ncontrol page: http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]+\n")
  message(FATAL_ERROR "the installed velmo-router did not serve its control page:\n${out}")
endif()
run(${PREFIX}/libexec/velmo/uninstall-driver.sh)
run(${PREFIX}/bin/velmoctl status)
if(NOT out MATCHES "driver loaded: +no")
  message(FATAL_ERROR "the installed driver is still loaded after uninstalling it:\n${out}")
endif()
