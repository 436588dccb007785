# Runs after cpack has made the packages (CPACK_POST_BUILD_SCRIPTS) and makes each debug-symbol
# package (.ddeb) one that Debian's tools accept, as a -dbgsym package made by Debian's own helpers:
# - md5sums lists every file by its path inside the package, computed anew from the files;
# - the debug files are data, mode 0644, not programs;
# - its documentation folder is a link to the documentation of the package it belongs to.
# The package is unpacked with dpkg-deb and built again with the same name, owned by root.
find_program(DPKG_DEB dpkg-deb REQUIRED)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  get_filename_component(name ${package} NAME)
  string(REGEX REPLACE "_.*" "" debug_package ${name})
  string(REGEX REPLACE "-dbgsym$" "" main_package ${debug_package})

  set(tree ${CPACK_TEMPORARY_DIRECTORY}/repair/${debug_package})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  run(${DPKG_DEB} -R ${package} ${tree})

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${tree}/${file})
      continue()
    endif()
    if(file MATCHES "^usr/lib/debug/")
      file(CHMOD ${tree}/${file} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(MD5 ${tree}/${file} sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")

  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(REMOVE_RECURSE ${tree}/usr/share/doc/${debug_package})
  file(CREATE_LINK ${main_package} ${tree}/usr/share/doc/${debug_package} SYMBOLIC)

  run(${DPKG_DEB} --root-owner-group -Zxz -b ${tree} ${package})
endforeach()
