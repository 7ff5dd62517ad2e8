# cg_add_test_folders(FOLDER ...): adds each listed folder of the tests. A
# listed folder without its CMakeLists.txt (renamed or removed) stops the
# configure: its tests would otherwise leave the list without a word. A
# macro, not a function: the folders are added in the caller's scope.
macro(cg_add_test_folders)
  foreach(cg_test_folder ${ARGN})
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${cg_test_folder}/CMakeLists.txt")
      message(FATAL_ERROR "tests: the listed folder ${cg_test_folder} (${CMAKE_CURRENT_SOURCE_DIR}/${cg_test_folder}) "
                          "has no CMakeLists.txt; was it renamed? Change the list with it.")
    endif()
    add_subdirectory(${cg_test_folder})
  endforeach()
endmacro()
