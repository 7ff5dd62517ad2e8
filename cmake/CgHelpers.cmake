# Small helpers so that each folder's CMakeLists stays a few lines long.

# cg_os_sources(VAR): keeps in the source list VAR only the files this
# system builds: a name ending in _linux.<ext> is built on Linux only, one
# ending in _mac.<ext> on macOS only, any other name everywhere.
function(cg_os_sources var)
  set(srcs ${${var}})
  if(APPLE)
    list(FILTER srcs EXCLUDE REGEX "_linux\\.[^/]*$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_mac\\.[^/]*$")
  endif()
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()

# cg_library(NAME DIR [SOURCES file ...] [RECURSE] [INCLUDE_ROOT ROOT]
#            [DEPS ...] [EXCLUDE file ...])
# A static library of the SOURCES listed (paths relative to DIR); without
# SOURCES, of every .c/.cpp (.mm on macOS) in DIR (and below with RECURSE)
# but the EXCLUDEd file names. Either way only the files this system builds
# are kept (cg_os_sources). A library with no sources (an empty SOURCES
# list) is an interface library.
# The lists are explicit where several targets will share a folder's
# neighbourhood, so that a new file never lands in a target by accident.
# ROOT (default: DIR's parent) is the public include directory, so headers
# are included with their folder: "system/system.h".
function(cg_library name dir)
  cmake_parse_arguments(ARG "RECURSE" "INCLUDE_ROOT" "DEPS;EXCLUDE;SOURCES" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    get_filename_component(ARG_INCLUDE_ROOT "${dir}" DIRECTORY)
  endif()
  set(patterns "${dir}/*.c" "${dir}/*.cpp")
  if(APPLE)
    list(APPEND patterns "${dir}/*.mm")
  endif()
  if(DEFINED ARG_SOURCES OR "SOURCES" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(srcs "")
    foreach(src ${ARG_SOURCES})
      list(APPEND srcs "${dir}/${src}")
    endforeach()
  elseif(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${patterns})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${patterns})
  endif()
  cg_os_sources(srcs)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${ARG_INCLUDE_ROOT}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${ARG_INCLUDE_ROOT}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# The peers written in Python run under Debian's own interpreter, the one
# scripts/install-deps.sh gives python3-enet to. A python3 found first on
# PATH may lack it, and a version manager's shim there spent more than a
# CPU-second starting each peer: hundreds of seconds over a test run.
find_program(CG_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT CG_PYTHON3)
  find_program(CG_PYTHON3 NAMES python3 REQUIRED)
endif()

# cg_tests(LIBS ... [THREADED test_name ...]): every test_*.cpp in the
# current source folder becomes its own GoogleTest executable, linked with
# LIBS, discovered by CTest. The THREADED suites (file names without .cpp)
# carry the CTest label ThreadSanitizer, which scripts/tsan.sh runs again
# in a ThreadSanitizer build.
# Tests learn where the sources and built programs are through
# CG_SOURCE_DIR and CG_BINARY_DIR, and the Python to start peers with
# through CG_PYTHON3.
function(cg_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;THREADED" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(t ${tests})
    get_filename_component(base "${t}" NAME_WE)
    if(CG_THREADED_TESTS_ONLY AND NOT base IN_LIST ARG_THREADED)
      continue()
    endif()
    set(target "${prefix}_${base}")
    add_executable(${target} "${t}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock cg_gtest_main cg_test_text
      Threads::Threads)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
    # A test body runs once: optimising it costs compile time (half of a
    # suite's, with the sanitizers) and saves nothing. The libraries under
    # test keep the build's optimisation.
    target_compile_options(${target} PRIVATE -O0)
    target_compile_definitions(${target} PRIVATE
      CG_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CG_BINARY_DIR="${PROJECT_BINARY_DIR}"
      CG_PYTHON3="${CG_PYTHON3}")
    # The test code itself runs under AddressSanitizer; the undefined-
    # behaviour checks (a third of a test file's compile) stay on the
    # libraries under test, where the behaviour checked lives.
    if(CG_SANITIZE)
      target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
    endif()
    # Mesa's software rasteriser (the tests' only GL) otherwise starts a
    # thread per core that spins waiting for work: twice the CPU of the
    # tests that draw, for pictures one thread draws as fast.
    set(props TIMEOUT 300 ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp"
              ENVIRONMENT_MODIFICATION "LP_NUM_THREADS=set:0")
    if(base IN_LIST ARG_THREADED)
      list(APPEND props LABELS ThreadSanitizer)
    endif()
    cg_add_gtest_cases(${target} "${t}" ${props})
  endforeach()
endfunction()

# cg_add_gtest_cases(TARGET SOURCE PROPERTIES...): one CTest test per
# TEST and TEST_F that starts a line of SOURCE (named Suite.Case), each run
# alone with --gtest_filter. Read from the source when CMake configures,
# instead of running every freshly linked program to list its cases: under
# the sanitizers that listing cost minutes of every build. The test program
# fails a filter that selects no case (tests/common/gtest_main.cpp), so a
# case this scan names wrongly cannot pass unseen. A source with
# parameterised cases is still listed by running it: only the program knows
# its parameters, and each one keeps a process of its own.
function(cg_add_gtest_cases target source)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" contents)
  if(contents MATCHES "\n(TEST_P|TYPED_TEST|INSTANTIATE_)")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARGN})
    return()
  endif()
  set(id "[A-Za-z_0-9]+")
  set(gap "[ \t\r\n]*")
  string(REGEX MATCHALL "\n(TEST|TEST_F)\\(${gap}${id}${gap},${gap}${id}${gap}\\)" cases "\n${contents}")
  if(NOT cases)
    message(FATAL_ERROR "${source}: no TEST or TEST_F starts a line")
  endif()
  foreach(c ${cases})
    string(REGEX REPLACE "^\n(TEST|TEST_F)\\(${gap}(${id})${gap},${gap}(${id})${gap}\\)$" "\\2.\\3" name "${c}")
    add_test(NAME "${name}" COMMAND ${target} "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${ARGN})
  endforeach()
endfunction()
