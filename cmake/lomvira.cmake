# Helpers shared by every folder's CMakeLists.txt.

# lomvira_add_folders(root): add_subdirectory for every folder below root that has a
# CMakeLists.txt, without descending into a folder that has one (it adds its own children).
function(lomvira_add_folders root)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  set(added "")
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    set(skip FALSE)
    foreach(a IN LISTS added)
      string(FIND "${dir}/" "${a}/" pos)
      if(pos EQUAL 0)
        set(skip TRUE)
      endif()
    endforeach()
    if(NOT skip)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
      list(APPEND added ${dir})
    endif()
  endforeach()
endfunction()

# lomvira_library(NAME name SOURCES ... [DEPS ...]): one static library per source folder.
# Headers are included by their path from the repository root ("lib/platform/log/log.h").
function(lomvira_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
endfunction()

# lomvira_header_library(NAME name [DEPS ...]): a folder whose code is all in its headers; an
# INTERFACE target, so no empty archive is built and its dependents still name it.
function(lomvira_header_library)
  cmake_parse_arguments(L "" "NAME" "DEPS" ${ARGN})
  add_library(${L_NAME} INTERFACE)
  target_include_directories(${L_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
  if(L_DEPS)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
endfunction()

# lomvira_test(NAME name SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest binary
# registered with CTest as a single test (so ctest -j runs binaries in parallel).
function(lomvira_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# lomvira_allocator(target): links the allocator chosen by LOMVIRA_ALLOCATOR into an executable.
# No symbol of it is named, so it is kept out of --as-needed's reach.
function(lomvira_allocator target)
  if(LOMVIRA_ALLOCATOR STREQUAL "jemalloc")
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed"
                          PkgConfig::JEMALLOC "-Wl,--pop-state")
  endif()
endfunction()
