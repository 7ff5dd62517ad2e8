# The shipped programs' form, in one place for every build of them: preloaded
# with `cmake -C cmake/shipped.cmake` by scripts/run.sh (the programs it
# builds and runs) and scripts/test.sh (build-odr, whose programs the
# ShippedProgram cases start). Release at -O2, linked whole (LTO), where a
# type defined one way in one file and another way in another is one type
# to the linker and fails the link (-Werror=odr). Forced, so that a build
# folder configured before in another form takes this one.
set(CMAKE_BUILD_TYPE Release CACHE STRING "The shipped programs' form" FORCE)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "The shipped programs' form" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "The shipped programs' form" FORCE)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON CACHE BOOL "The shipped programs' form" FORCE)
set(CMAKE_EXE_LINKER_FLAGS "-Werror=odr -Werror=lto-type-mismatch" CACHE STRING "The shipped programs' form" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS "-Werror=odr" CACHE STRING "The shipped programs' form" FORCE)
