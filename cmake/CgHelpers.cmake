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

# cg_write_if_changed(PATH CONTENT): writes a generated source, touching it
# only when its content changes, so that a configure rebuilds nothing by
# itself. (Staged in PATH.new and copied as is: file(CONFIGURE) would
# read @NAME@ in a path as a variable.)
function(cg_write_if_changed path content)
  file(WRITE "${path}.new" "${content}")
  configure_file("${path}.new" "${path}" COPYONLY)
endfunction()

# cg_tests(LIBS ... [THREADED test_name ...] [ALONE test_name ...]): the
# test_*.cpp files in the current source folder become one GoogleTest
# program, PREFIX_tests (PREFIX: the folder's path below tests/ with _ for
# /), linked with LIBS; CTest runs each case as a process of its own. The
# files are compiled up to twenty at a time as one unit (cg_unity_sources): a
# test file's compile is mostly the headers it shares with its
# neighbours, and this way they are read and their templates generated
# once: the tests compile in about a third of the time. The ALONE files (names without .cpp)
# are programs of their own, PREFIX_NAME, for a file that changes what
# every test in its process sees (it replaces a libc function, say).
# The THREADED files' cases carry the CTest label ThreadSanitizer, which
# scripts/tsan.sh runs again in a ThreadSanitizer build; that build
# (CG_THREADED_TESTS_ONLY) compiles only them.
# Tests learn where the sources and built programs are through
# CG_SOURCE_DIR and CG_BINARY_DIR, and the Python to start peers with
# through CG_PYTHON3.
function(cg_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;THREADED;ALONE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" prefix "${rel}")
  set(chosen "")
  set(together "")
  foreach(t ${tests})
    get_filename_component(base "${t}" NAME_WE)
    if(CG_THREADED_TESTS_ONLY AND NOT base IN_LIST ARG_THREADED)
      continue()
    endif()
    list(APPEND chosen "${t}")
    if(base IN_LIST ARG_ALONE)
      _cg_test_program("${prefix}_${base}" "${ARG_LIBS}" "${t}")
    else()
      list(APPEND together "${t}")
    endif()
  endforeach()
  if(together)
    cg_unity_sources(units "${prefix}_tests" FILES ${together})
    _cg_test_program("${prefix}_tests" "${ARG_LIBS}" "${units}")
    # The units include the files by path: their own folder's headers are
    # found from there, the hoisted includes (below) from here.
    target_include_directories("${prefix}_tests" PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  # Mesa's software rasteriser (the tests' only GL) otherwise starts a
  # thread per core that spins waiting for work: twice the CPU of the
  # tests that draw, for pictures one thread draws as fast.
  set(common TIMEOUT 300 ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp"
             ENVIRONMENT_MODIFICATION "LP_NUM_THREADS=set:0")
  foreach(t ${chosen})
    get_filename_component(base "${t}" NAME_WE)
    set(target "${prefix}_tests")
    if(base IN_LIST ARG_ALONE)
      set(target "${prefix}_${base}")
    endif()
    set(props ${common})
    if(base IN_LIST ARG_THREADED)
      list(APPEND props LABELS ThreadSanitizer)
    endif()
    cg_add_gtest_cases(${target} "${t}" ${props})
  endforeach()
endfunction()

# cg_client_modules_beside(TARGET): the client's modules (the codec module
# cg_codec and the fetch module cg_fetch, built beside the client program)
# linked into the folder TARGET is built in, where the client's code looks
# for them (the running program's folder): so that tests, benchmarks and
# fuzz replays load them as the client does. One link per module and
# folder, made before TARGET is built.
function(cg_client_modules_beside target)
  get_property(step DIRECTORY PROPERTY CG_CLIENT_MODULE_LINKS)
  if(NOT step)
    file(RELATIVE_PATH rel "${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
    string(MAKE_C_IDENTIFIER "client_modules_in_${rel}" step)
    set(links "")
    foreach(module cg_codec cg_fetch)
      if(NOT TARGET ${module})
        continue()
      endif()
      set(link "${CMAKE_CURRENT_BINARY_DIR}/${module}.so")
      add_custom_command(OUTPUT "${link}" COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${module}> "${link}"
                         DEPENDS ${module} VERBATIM)
      list(APPEND links "${link}")
    endforeach()
    add_custom_target(${step} DEPENDS ${links})
    set_property(DIRECTORY PROPERTY CG_CLIENT_MODULE_LINKS ${step})
  endif()
  add_dependencies(${target} ${step})
endfunction()

# _cg_test_program(TARGET LIBS SOURCES): a test executable.
function(_cg_test_program target libs sources)
  add_executable(${target} ${sources})
  cg_client_modules_beside(${target})
  target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gmock cg_gtest_main cg_test_text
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
endfunction()

# cg_unity_sources(OUT NAME [RENAME SYMBOL...] FILES FILE ...): writes
# NAME_unit_K.cpp files into the current binary folder, each including up
# to twenty of the FILEs, and sets OUT to their paths. A file keeps its
# names to itself as its own unit would: its code sits in a namespace named
# after it (BASE, the file name without .cpp), and a C function SYMBOL it
# defines is renamed BASE_SYMBOL (a fuzz target's entry point, say). Only
# its leading #include lines (and the extern "C" braces around some) are lifted out to
# the top of the unit, where every file's are included once; an #include
# after the first line of code would land inside that namespace, so it is
# refused here. Macros a file defines still reach the files after it in
# its unit. GCC's warning of a fixture in a file's anonymous namespace that
# a TEST_F derives from is off for the units: a header's concern (each unit
# would see its own fixture), not a file included once.
function(cg_unity_sources out name)
  cmake_parse_arguments(ARG "" "" "RENAME;FILES" ${ARGN})
  set(files ${ARG_FILES})
  list(LENGTH files n)
  set(max 20)
  math(EXPR units "(${n} + ${max} - 1) / ${max}")
  math(EXPR per "(${n} + ${units} - 1) / ${units}")
  set(paths "")
  set(i 0)
  foreach(f ${files})
    math(EXPR k "${i} / ${per}")
    math(EXPR i "${i} + 1")
    file(READ "${f}" contents)
    string(REGEX MATCH "^([ \t]*(//[^\n]*|#include[^\n]*|extern \"C\" {|})?[ \t]*\n)*" head "${contents}")
    string(LENGTH "${head}" head_length)
    string(SUBSTRING "${contents}" ${head_length} -1 rest)
    if(rest MATCHES "\n[ \t]*#[ \t]*include")
      message(FATAL_ERROR "${f}: an #include after the first line of code (the file is compiled with its "
                          "folder's other tests, inside a namespace of its own: move it up)")
    endif()
    string(REGEX REPLACE "//[^\n]*" "" head "${head}")
    string(REGEX REPLACE "\n[ \t\n]*\n" "\n" head "${head}")
    get_filename_component(base "${f}" NAME_WE)
    string(APPEND head_${k} "${head}")
    set(include "#include \"${f}\"\n")
    foreach(symbol ${ARG_RENAME})
      set(include "#define ${symbol} ${base}_${symbol}\n${include}#undef ${symbol}\n")
    endforeach()
    string(APPEND body_${k} "namespace ${base} {\n${include}}  // namespace ${base}\n")
  endforeach()
  math(EXPR last "${units} - 1")
  foreach(k RANGE ${last})
    set(path "${CMAKE_CURRENT_BINARY_DIR}/${name}_unit_${k}.cpp")
    set(banner "// Made by cg_unity_sources (cmake/CgHelpers.cmake): these files as one unit.\n")
    cg_write_if_changed("${path}" "${banner}${head_${k}}\n${body_${k}}")
    list(APPEND paths "${path}")
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${paths} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# cg_add_gtest_cases(TARGET SOURCE PROPERTIES...): one CTest test per
# TEST and TEST_F that starts a line of SOURCE (named Suite.Case), each run
# alone with --gtest_filter. Read from the source when CMake configures,
# instead of running every freshly linked program to list its cases: under
# the sanitizers that listing cost minutes of every build. The test program
# fails a filter that selects no case (tests/common/gtest_main.cpp), so a
# case this scan names wrongly cannot pass unseen. A source with
# parameterised cases is still listed by running it, filtered to the suites
# the source names: only the program knows its parameters, and each one
# keeps a process of its own.
function(cg_add_gtest_cases target source)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" contents)
  set(id "[A-Za-z_0-9]+")
  set(gap "[ \t\r\n]*")
  if(contents MATCHES "\n(TEST_P|TYPED_TEST|INSTANTIATE_)")
    string(REGEX MATCHALL "\n(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${gap}${id}" heads "\n${contents}")
    set(filter "")
    foreach(h ${heads})
      string(REGEX REPLACE "^.*\\(${gap}" "" suite "${h}")
      # Suite.Case, Instance/Suite.Case/Param and Suite/Type.Case.
      list(APPEND filter "${suite}.*" "*/${suite}.*" "${suite}/*")
    endforeach()
    list(REMOVE_DUPLICATES filter)
    list(JOIN filter ":" filter)
    gtest_discover_tests(${target} TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60 PROPERTIES ${ARGN})
    return()
  endif()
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
