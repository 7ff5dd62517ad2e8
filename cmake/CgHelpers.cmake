# Small helpers so that each folder's CMakeLists stays a few lines long.

# cg_os_sources(VAR): keeps in the source list VAR only the files this
# system builds: a name ending in _linux.<ext> is built on Linux only, one
# ending in _mac.<ext> on macOS only, any other name everywhere. A name
# ending in _posix.<ext> is the POSIX form of its _linux (and _mac)
# namesake: a system builds its own file where the list has one, else the
# POSIX form (so one without a namesake builds on every system). With CG_POSIX_FORMS, Linux takes the POSIX forms instead of
# its own, so that they are compiled and tested on every CI run's system.
function(cg_os_sources var)
  set(srcs ${${var}})
  if(APPLE)
    list(FILTER srcs EXCLUDE REGEX "_linux\\.[^/]*$")
    set(own mac)
  else()
    list(FILTER srcs EXCLUDE REGEX "_mac\\.[^/]*$")
    set(own linux)
  endif()
  set(stems "")
  foreach(src ${srcs})
    if(src MATCHES "^(.*)_(${own}|posix)\\.[^/]*$")
      list(APPEND stems "${CMAKE_MATCH_1}_${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(posix_wins OFF)
  if(CG_POSIX_FORMS AND NOT APPLE)
    set(posix_wins ON)
  endif()
  set(kept "")
  foreach(src ${srcs})
    # (the match is read in an if of its own: an if's arguments are
    # expanded before its MATCHES sets them)
    set(other "")
    if(src MATCHES "^(.*)_posix\\.[^/]*$")
      if(NOT posix_wins)
        set(other "${CMAKE_MATCH_1}_${own}")
      endif()
    elseif(src MATCHES "^(.*)_${own}\\.[^/]*$")
      if(posix_wins)
        set(other "${CMAKE_MATCH_1}_posix")
      endif()
    endif()
    if(other AND other IN_LIST stems)
      continue()
    endif()
    list(APPEND kept "${src}")
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# cg_library(NAME DIR [SOURCES file ...] [RECURSE] [INCLUDE_ROOT ROOT]
#            [DEPS ...] [EXCLUDE file ...] [NO_UNITY])
# A static library of the SOURCES listed (paths relative to DIR); without
# SOURCES, of every .c/.cpp (.mm on macOS) in DIR (and below with RECURSE)
# but the EXCLUDEd file names. Either way only the files this system builds
# are kept (cg_os_sources). A library with no sources (an empty SOURCES
# list) is an interface library.
# The lists are explicit where several targets will share a folder's
# neighbourhood, so that a new file never lands in a target by accident.
# ROOT (default: DIR's parent) is the public include directory, so headers
# are included with their folder: "system/system.h".
# With CG_UNITY_LIBRARIES the C++ files are compiled a few at a time as one
# unit, so a file's file-local names (in an anonymous namespace or static)
# must differ from its neighbours': a driver's carry its prefix, as SDL's
# do (ENETDRV_Start). A NO_UNITY library keeps one unit per file.
function(cg_library name dir)
  cmake_parse_arguments(ARG "RECURSE;NO_UNITY" "INCLUDE_ROOT" "DEPS;EXCLUDE;SOURCES" ${ARGN})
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
    # Most of a library file's compile is the headers it shares with its
    # neighbours: a few files at a time as one unit read them once. Few
    # enough that ninja still keeps every core busy. The whole-program
    # (ODR) build keeps its check: two definitions of one name in one unit
    # fail its compile, in two units its link.
    if(CG_UNITY_LIBRARIES AND NOT ARG_NO_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CG_UNITY_LIBRARY_BATCH}
        UNITY_BUILD_UNIQUE_ID CG_UNITY_ID)
      # C files pick their libc's features (_GNU_SOURCE) before their
      # first #include: each stays a unit of its own.
      foreach(src ${srcs})
        if(src MATCHES "\\.c$")
          set_source_files_properties("${src}" TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${ARG_INCLUDE_ROOT}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# The peers written in Python run under Debian's own interpreter, the one
# scripts/install-deps.sh --tests gives python3-enet to. A python3 found first on
# PATH may lack it, and a version manager's shim there spent more than a
# CPU-second starting each peer: hundreds of seconds over a test run.
find_program(CG_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT CG_PYTHON3)
  find_program(CG_PYTHON3 NAMES python3 REQUIRED)
endif()

# cg_tests(LIBS ... [NEEDS target ...] [DEFINES name=value ...] [SOURCES file ...]
#          [THREADED test_name ...] [ALONE test_name ...] [SHIPPED Suite.Case ...]): the
# test_*.cpp files in the current source folder become one GoogleTest
# program, PREFIX_tests (PREFIX: the folder's path below tests/ with _ for
# /), linked with LIBS; CTest runs each case as a process of its own. The
# ALONE files (names without .cpp) are programs of their own, PREFIX_NAME,
# for a file that changes what every test in its process sees (it replaces
# a libc function, say).
# NEEDS names the targets the tests run or load but do not link (the client
# program, the loopback host, a module): each of the folder's programs is
# built after them. A name that is no target fails the configure, so a
# renamed program cannot leave a test running a stale one. DEFINES are
# compile definitions of every program of the folder; SOURCES, more files
# of the folder's combined program (a test's C half, say).
# The THREADED files' cases carry the CTest label ThreadSanitizer, which
# scripts/tsan.sh runs again in a ThreadSanitizer build; that build
# (CG_THREADED_TESTS_ONLY) compiles only them.
# The SHIPPED cases run once more as ShippedProgram.Case, with the
# programs of the build CG_SHIPPED_BUILD_DIR names (CG_PROGRAMS_DIR) when
# it is set: the shipped link form, which no sanitized build has. A name
# that no test file of the folder starts a line with fails the configure.
# Tests learn where the sources and built programs are through
# CG_SOURCE_DIR and CG_BINARY_DIR, and the Python to start peers with
# through CG_PYTHON3.
function(cg_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;NEEDS;DEFINES;SOURCES;THREADED;ALONE;SHIPPED" ${ARGN})
  foreach(need ${ARG_NEEDS})
    if(NOT TARGET ${need})
      message(FATAL_ERROR "cg_tests in ${CMAKE_CURRENT_SOURCE_DIR}: NEEDS ${need}, which is no target")
    endif()
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" prefix "${rel}")
  set(chosen "")
  set(together "")
  set(programs "")
  foreach(t ${tests})
    get_filename_component(base "${t}" NAME_WE)
    if(CG_THREADED_TESTS_ONLY AND NOT base IN_LIST ARG_THREADED)
      continue()
    endif()
    list(APPEND chosen "${t}")
    if(base IN_LIST ARG_ALONE)
      list(APPEND programs "${prefix}_${base}")
      _cg_test_program("${prefix}_${base}" "${ARG_LIBS}" "${t}")
    else()
      list(APPEND together "${t}")
    endif()
  endforeach()
  if(together)
    foreach(src ${ARG_SOURCES})
      list(APPEND together "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endforeach()
    list(APPEND programs "${prefix}_tests")
    _cg_test_program("${prefix}_tests" "${ARG_LIBS}" "${together}")
  endif()
  foreach(program ${programs})
    if(ARG_NEEDS)
      add_dependencies(${program} ${ARG_NEEDS})
    endif()
    if(ARG_DEFINES)
      target_compile_definitions(${program} PRIVATE ${ARG_DEFINES})
    endif()
  endforeach()
  # Mesa's software rasteriser (the tests' only GL) otherwise starts a
  # thread per core that spins waiting for work: twice the CPU of the
  # tests that draw, for pictures one thread draws as fast.
  # The sanitizers' own symbolizer is off: the suppressions name libraries,
  # which a leak's frames give without it, and its first use (every process
  # whose libraries leave a suppressed leak) reads the debug information of
  # every loaded module, up to half the CPU of a short case. The checks
  # stay; a report's frames read "(module+offset)": `addr2line -f -C -e
  # module offset`, or the case run by hand, gives their names.
  set(common TIMEOUT 300 ENVIRONMENT "LSAN_OPTIONS=symbolize=0:suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp"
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
  foreach(case ${ARG_SHIPPED})
    if(NOT case MATCHES "^([A-Za-z_0-9]+)\\.([A-Za-z_0-9]+)$")
      message(FATAL_ERROR "cg_tests in ${CMAKE_CURRENT_SOURCE_DIR}: SHIPPED ${case} is no Suite.Case")
    endif()
    set(name "ShippedProgram.${CMAKE_MATCH_2}")
    set(head "\n(TEST|TEST_F)\\([ \t\r\n]*${CMAKE_MATCH_1}[ \t\r\n]*,[ \t\r\n]*${CMAKE_MATCH_2}[ \t\r\n]*\\)")
    set(source "")
    foreach(t ${tests})
      file(READ "${t}" contents)
      if("\n${contents}" MATCHES "${head}")
        set(source "${t}")
      endif()
    endforeach()
    if(NOT source)
      message(FATAL_ERROR "cg_tests in ${CMAKE_CURRENT_SOURCE_DIR}: SHIPPED ${case}, which no test file holds")
    endif()
    if(NOT CG_SHIPPED_BUILD_DIR OR NOT source IN_LIST chosen)
      continue()
    endif()
    get_filename_component(base "${source}" NAME_WE)
    set(target "${prefix}_tests")
    if(base IN_LIST ARG_ALONE)
      set(target "${prefix}_${base}")
    endif()
    add_test(NAME "${name}" COMMAND ${target} "--gtest_filter=${case}")
    set_tests_properties("${name}" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${common})
    set_property(TEST "${name}" APPEND PROPERTY ENVIRONMENT "CG_PROGRAMS_DIR=${CG_SHIPPED_BUILD_DIR}")
  endforeach()
endfunction()

# cg_client_module(NAME SOURCES file ... LIBS ... [INCLUDES dir ...]): one of
# the libraries the client loads after its first window (NAME.so, built
# beside the client program, where its loader looks for it): a shared
# object whose one export is its record of functions (hidden otherwise, so
# its calls bind to its own code), built from SOURCES with LIBS; INCLUDES
# are its include folders besides the module loader's record type. Each
# is listed in CG_CLIENT_MODULES, which the program, the tests, benchmarks
# and fuzz replays take their modules from.
function(cg_client_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  # The module loader's record type only: the module links none of it.
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES} "${PROJECT_SOURCE_DIR}/source/module/redorez")
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/client"
                                           CXX_VISIBILITY_PRESET hidden)
  set_property(GLOBAL APPEND PROPERTY CG_CLIENT_MODULES ${name})
endfunction()

# cg_client_modules_beside(TARGET): the client's modules (CG_CLIENT_MODULES)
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
    get_property(modules GLOBAL PROPERTY CG_CLIENT_MODULES)
    foreach(module ${modules})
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

# _cg_test_program(TARGET LIBS SOURCES): a test executable, built from
# unity sources (cg_unity_build), with a twin for tools (cg_files_for_tools).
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
    CG_PYTHON3="${CG_PYTHON3}" CG_TEST_MEDIA_CACHE="${CG_TEST_MEDIA_CACHE}")
  # The test code itself runs under AddressSanitizer; the undefined-
  # behaviour checks (a third of a test file's compile) stay on the
  # libraries under test, where the behaviour checked lives.
  if(CG_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  # The units include the files by path: their own folder's headers are
  # found from here.
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  list(LENGTH sources count)
  if(count GREATER 1)
    cg_unity_build(${target})
  endif()
  cg_files_for_tools(${target})
endfunction()

# cg_unity_build(TARGET): TARGET's sources are compiled up to twenty at a
# time as one unit (CMake's UNITY_BUILD). A test file's compile is mostly
# the headers it shares with its neighbours and the templates they
# generate; this way they are read and generated once, and the tests
# compile in about a fifth of the CPU time they take one by one. Each file
# keeps its names to itself as its own unit would: its code sits in a
# namespace of its own (CG_UNITY_ID). Its leading #include lines are read
# ahead of every unit (-include), so that a file's own #include lines,
# inside that namespace, find them already read; an #include after the first line of code would declare the header
# inside the namespace, so it is refused here. A file whose leading lines
# include headers inside extern "C" braces (FFmpeg's) is compiled on its
# own instead. Macros a file defines still reach the files after it in its
# unit. GCC's warning of a fixture in a file's anonymous namespace that a
# TEST_F derives from is off: a header's concern (each unit would see its
# own fixture), not a file included once. (A suite's C files are units of
# their own, without the namespace.)
function(cg_unity_build target)
  get_target_property(srcs ${target} SOURCES)
  set(headers "")
  foreach(f ${srcs})
    if(NOT f MATCHES "\\.cpp$")
      continue()
    endif()
    file(READ "${f}" contents)
    string(REGEX MATCH "^([ \t]*(//[^\n]*|#include[^\n]*|extern \"C\" {|})?[ \t]*\n)*" head "${contents}")
    string(LENGTH "${head}" head_length)
    string(SUBSTRING "${contents}" ${head_length} -1 rest)
    if(rest MATCHES "\n[ \t]*#[ \t]*include")
      message(FATAL_ERROR "${f}: an #include after the first line of code (the file is compiled with its "
                          "folder's other tests, inside a namespace of its own: move it up)")
    endif()
    string(REGEX REPLACE "//[^\n]*" "" head "${head}")
    if(head MATCHES "extern \"C\"")
      set_source_files_properties("${f}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    string(REGEX MATCHALL "#include[ \t]*[<\"][^>\"]*[>\"]" includes "${head}")
    foreach(i ${includes})
      string(REGEX REPLACE "^#include[ \t]*" "" header "${i}")
      list(APPEND headers "${header}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES headers)
  # Read ahead of every unit, as the compiler's -include (C++ only: a suite
  # may hold a C file too). Not a precompiled header: most programs make one
  # unit, which would read the headers once either way, and writing and
  # loading the header cost more than it saved.
  foreach(h ${headers})
    string(REGEX REPLACE "^[<\"](.*)[>\"]$" "\\1" h "${h}")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${h}>")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 20
    UNITY_BUILD_UNIQUE_ID CG_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#ifdef __cplusplus\nnamespace CG_UNITY_ID {\n#endif"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#ifdef __cplusplus\n}  // namespace CG_UNITY_ID\n#endif")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# cg_files_for_tools(TARGET): TARGET_files, an object library of TARGET's
# sources with TARGET's flags (read when CMake generates, so flags a folder
# adds after cg_tests count too) that no default build makes: of a unity
# build compile_commands.json names only the units, and this way it names
# each file for clangd and clang-tidy. `ninja TARGET_files` checks that
# each file compiles on its own too.
function(cg_files_for_tools target)
  get_target_property(srcs ${target} SOURCES)
  add_library(${target}_files OBJECT EXCLUDE_FROM_ALL ${srcs})
  target_compile_definitions(${target}_files PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>
    CG_UNITY_ID=cg_unity_file)
  target_include_directories(${target}_files PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  # (but the headers read ahead of the units)
  target_compile_options(${target}_files PRIVATE
    "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>,EXCLUDE,-include >")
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
