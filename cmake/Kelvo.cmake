# Project-wide warning and sanitizer flags.
add_library(kelvo_flags INTERFACE)
target_compile_options(kelvo_flags INTERFACE -Wall -Wextra -Wno-unused-parameter
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -fno-gnu-unique>)
if(KELVO_SANITIZE)
  target_compile_options(kelvo_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kelvo_flags INTERFACE -fsanitize=address,undefined)
endif()

# Nearly every target precompiles Asio alone. One shared precompiled header replaces one copy
# per target: each copy is about 160 MB and takes as long to build as several sources.
function(kelvo_use_pch target)
  if(NOT ARGN STREQUAL "<boost/asio.hpp>")
    target_precompile_headers(${target} PRIVATE ${ARGN})
    return()
  endif()
  if(NOT TARGET kelvo_asio_pch)
    set(anchor ${PROJECT_BINARY_DIR}/kelvo_asio_pch.cpp)
    file(CONFIGURE OUTPUT ${anchor} CONTENT "// Anchors the shared precompiled Asio header.\n")
    add_library(kelvo_asio_pch OBJECT ${anchor})
    # Linked like a component, so that its flags (-pthread among them) match its users'.
    target_link_libraries(kelvo_asio_pch PRIVATE kelvo_flags kelvo_asio_defs kelvo_core)
    target_precompile_headers(kelvo_asio_pch PRIVATE <boost/asio.hpp>)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # The header is compiled position-independent for the libraries; an executable built with
    # -fPIE could not use it. PIC code links into a PIE executable unchanged.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  target_precompile_headers(${target} REUSE_FROM kelvo_asio_pch)
endfunction()

# kelvo_component(<name> [PCH <headers...>] [DEPS <targets...>])
# One static library `kelvo_<name>` from every .cpp under src/<name>/.
function(kelvo_component name)
  cmake_parse_arguments(ARG "" "" "PCH;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # The extension module links every component, so a new one needs no edit there.
  set_property(GLOBAL APPEND PROPERTY KELVO_COMPONENTS kelvo_${name})
  if(NOT srcs)
    # Header-only so far.
    add_library(kelvo_${name} INTERFACE)
    target_include_directories(kelvo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kelvo_${name} INTERFACE kelvo_flags ${ARG_DEPS})
    return()
  endif()
  add_library(kelvo_${name} STATIC ${srcs})
  target_include_directories(kelvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelvo_${name} PUBLIC kelvo_flags ${ARG_DEPS})
  if(ARG_PCH)
    kelvo_use_pch(kelvo_${name} ${ARG_PCH})
  endif()
endfunction()

# kelvo_native_test(<name> [DIR <subdir>] [PCH <headers...>] DEPS <targets...>)
# One GoogleTest binary `test_<name>` from every .cpp under the current folder (or its DIR
# subfolder), registered with ctest.
function(kelvo_native_test name)
  cmake_parse_arguments(ARG "" "DIR" "PCH;DEPS" ${ARGN})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    set(root ${root}/${ARG_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${root}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_PCH)
    kelvo_use_pch(test_${name} ${ARG_PCH})
  endif()
  include(GoogleTest)
  # A sanitized debug build runs several times slower: the limit is there to catch a hang.
  if(KELVO_SANITIZE)
    set(timeout 300)
  else()
    set(timeout 120)
  endif()
  gtest_discover_tests(test_${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${timeout})
endfunction()

# Subdirectories that hold a CMakeLists.txt, in sorted order (components appear as they land).
function(kelvo_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
