# Installs the build in BUILD_DIR into a fresh prefix under WORK_DIR and checks the installed tree
# (InstalledTree.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
include(${CMAKE_CURRENT_LIST_DIR}/InstalledTree.cmake)
