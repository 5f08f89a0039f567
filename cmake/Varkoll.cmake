# Helpers shared by every package folder.
#
# varkoll_library(<name> SOURCES ... [DEPS ...])
#   One static library per package. <name> is the package path with "/" replaced by "_",
#   the target is varkoll_<name>; headers are included as "<package path>/<file>.h"
#   relative to src/.
# A missing source fails the build where it is; a developer in a shared tree with someone
# else's work in progress may turn VARKOLL_LENIENT on to skip such a package.
option(VARKOLL_LENIENT "Skip packages with missing sources instead of failing" OFF)
function(varkoll_sources_missing out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT VARKOLL_LENIENT)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src} AND NOT src MATCHES "${CMAKE_BINARY_DIR}")
      message(WARNING "skipping ${CMAKE_CURRENT_SOURCE_DIR}: ${src} is missing")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(varkoll_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  varkoll_sources_missing(missing ${ARG_SOURCES})
  if(missing)
    return()
  endif()
  add_library(varkoll_${name} STATIC ${ARG_SOURCES})
  target_include_directories(varkoll_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(varkoll_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Test programs of packages that run threads carry the CTest label "concurrent": the
# ThreadSanitizer run of scripts/test builds and runs exactly these. A package opts in by its
# test name matching VARKOLL_CONCURRENT_TESTS (names as given to varkoll_test), or by passing
# LABELS concurrent.
# Of the end-to-end programs (tests/e2e, whose executables the same build instruments), e2e
# and e2e_crash run (the crash test takes about a minute under it); e2e_load stays out: it is
# disabled by default, and its time and memory figures mean nothing in an instrumented build.
# The list is part of the tree, not a setting: an older build directory that cached it
# would otherwise keep its old value.
unset(VARKOLL_CONCURRENT_TESTS CACHE)
set(VARKOLL_CONCURRENT_TESTS
    "^(logger|terminal|rig|storage|sender|netio|fiscal_server|mods|test_receipt_server|applet_applet0300_rig)(_.*)?$|^api(_store|_query|_ack|_zreport|_receipts|_receipts_exe)?$|^e2e(_crash)?$")

# varkoll_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT <s>] [PROCESSORS <n>])
#   One GoogleTest program per package; cases are discovered by CTest and carry LABELS.
#   TIMEOUT (default 600 s) is CTest's limit per case: only a backstop, since every case ends
#   by its own waits, so it leaves room for a 2-core machine under the sanitizers. PROCESSORS
#   (default 1) is how many of ctest -j's slots a case takes, for cases that run several
#   processes of their own.
function(varkoll_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  varkoll_sources_missing(missing ${ARG_SOURCES})
  if(missing)
    return()
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${ARG_LABELS})
  if(name MATCHES "${VARKOLL_CONCURRENT_TESTS}")
    list(APPEND labels concurrent)
  endif()
  list(REMOVE_DUPLICATES labels)
  if("concurrent" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY VARKOLL_CONCURRENT_TARGETS test_${name})
  endif()
  if(labels)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS} LABELS "${labels}")
  else()
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS})
  endif()
endfunction()

# The target that builds every test program labelled "concurrent" (call once, after all
# test folders are added).
function(varkoll_concurrent_target)
  get_property(targets GLOBAL PROPERTY VARKOLL_CONCURRENT_TARGETS)
  add_custom_target(varkoll_concurrent_tests)
  if(targets)
    add_dependencies(varkoll_concurrent_tests ${targets})
  endif()
endfunction()

# Adds every direct or nested sub-folder of <dir> that has a CMakeLists.txt, so that a new
# package needs no edit of a shared file.
function(varkoll_add_packages dir)
  file(GLOB_RECURSE lists RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(sub ${f} DIRECTORY)
    add_subdirectory(${dir}/${sub} ${CMAKE_CURRENT_BINARY_DIR}/${sub})
  endforeach()
endfunction()
