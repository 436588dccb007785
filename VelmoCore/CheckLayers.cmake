# Fails when a source file includes a header of a subsystem it may not use.
#
#   cmake -DRULES=<LayerRules.cmake written by VelmoCore/CMakeLists.txt> -P CheckLayers.cmake
#
# The rules name the checked folders (VELMO_CHECKED), each folder's directory (VELMO_DIR_<f>),
# the subsystems it may include (VELMO_ALLOWED_<f>) and whether it must stay off the platform's
# headers (VELMO_NO_PLATFORM_<f>: no <Framework/...> include). An include counts by its first
# path component: "hal/HAL.hpp" is one of hal. A subsystem whose files sit in VelmoCore's folder
# itself lists their names without extension (VELMO_ROOT_FILES_<f>): only those files are its
# own, and an include without a path ("RoutingEngine.hpp") counts as one of it. Tests
# (*_test.cpp) and the tests' access headers (testing/) link what they exercise and are not
# checked.
cmake_minimum_required(VERSION 3.25)
include(${RULES})

set(wrong "")
foreach(folder IN LISTS VELMO_CHECKED)
  if(DEFINED VELMO_ROOT_FILES_${folder})
    file(GLOB candidates ${VELMO_DIR_${folder}}/*.hpp ${VELMO_DIR_${folder}}/*.cpp ${VELMO_DIR_${folder}}/*.h)
    set(files "")
    foreach(file IN LISTS candidates)
      get_filename_component(stem ${file} NAME_WE)
      if(stem IN_LIST VELMO_ROOT_FILES_${folder})
        list(APPEND files ${file})
      endif()
    endforeach()
  else()
    file(GLOB_RECURSE files ${VELMO_DIR_${folder}}/*.hpp ${VELMO_DIR_${folder}}/*.cpp ${VELMO_DIR_${folder}}/*.h)
  endif()
  foreach(file IN LISTS files)
    if(file MATCHES "_test\\.cpp$" OR file MATCHES "/testing/")
      continue()
    endif()
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(include IN LISTS includes)
      set(layer "")
      if(include MATCHES "\"([^/\"]+)/")
        set(layer ${CMAKE_MATCH_1})
      elseif(include MATCHES "\"([^/\".]+)\\.[^/\"]*\"")
        set(stem ${CMAKE_MATCH_1})
        foreach(subsystem IN LISTS VELMO_SUBSYSTEMS)
          if(stem IN_LIST VELMO_ROOT_FILES_${subsystem})
            set(layer ${subsystem})
          endif()
        endforeach()
      endif()
      if(layer IN_LIST VELMO_SUBSYSTEMS AND NOT layer IN_LIST VELMO_ALLOWED_${folder})
        string(APPEND wrong "${file}: ${include} (${folder} may include only: ${VELMO_ALLOWED_${folder}})\n")
      elseif(VELMO_NO_PLATFORM_${folder} AND include MATCHES "<[A-Za-z]+/")
        string(APPEND wrong "${file}: ${include} (${folder} reaches the platform only through VelmoCore)\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(wrong)
  message(FATAL_ERROR "Includes across VelmoCore's layers:\n${wrong}")
endif()
