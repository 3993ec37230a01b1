# Build settings shared by every target: language level, warnings, sanitizers,
# ccache, and the helpers that declare libraries, programs and tests.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()
# -O2, not CMake's -O3: the agent waits on sockets, not on loops that -O3's
# unrolling and inlining speed up, and 8% less code is 350 KiB less resident
# in the idle agent (same requests per second, measured with bench/).
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

option(PELLMORA_WERROR "Treat compiler warnings as errors" OFF)
option(PELLMORA_TESTS "Build the test programs" ON)
option(PELLMORA_BENCHMARKS "Build the benchmarks" OFF)
option(PELLMORA_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(PELLMORA_LINT "The lint's configuration: every library's sources also in one batch (pellmora_lint_libraries)" OFF)
set(PELLMORA_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")

find_program(PELLMORA_CCACHE ccache)
if(PELLMORA_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PELLMORA_CCACHE})
endif()

# Imported targets are seen from every folder, so one target can gather the
# usage requirements of many (pellmora_lint_libraries).
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_path(PELLMORA_FMT_INCLUDE fmt/format-inl.h REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
find_package(SQLite3 REQUIRED)
# libsodium and SQLite are built into the programs when their static archives
# are there (Debian ships them in the -dev packages): linked as shared
# libraries, every client command of pellmora-agent would map and relocate
# them, though only the agent run uses SQLite and only a few checks libsodium.
# Built in, a process touches only the pages of the code it runs.
find_library(PELLMORA_SODIUM_ARCHIVE NAMES libsodium.a HINTS ${sodium_LIBRARY_DIRS})
add_library(pellmora_sodium INTERFACE)
if(PELLMORA_SODIUM_ARCHIVE)
  target_include_directories(pellmora_sodium SYSTEM INTERFACE ${sodium_INCLUDE_DIRS})
  target_link_libraries(pellmora_sodium INTERFACE ${PELLMORA_SODIUM_ARCHIVE} Threads::Threads)
else()
  target_link_libraries(pellmora_sodium INTERFACE PkgConfig::sodium)
endif()
get_filename_component(_sqlite_dir "${SQLite3_LIBRARIES}" DIRECTORY)
find_library(PELLMORA_SQLITE_ARCHIVE NAMES libsqlite3.a HINTS ${_sqlite_dir})
add_library(pellmora_sqlite INTERFACE)
if(PELLMORA_SQLITE_ARCHIVE)
  target_include_directories(pellmora_sqlite SYSTEM INTERFACE ${SQLite3_INCLUDE_DIRS})
  target_link_libraries(pellmora_sqlite INTERFACE ${PELLMORA_SQLITE_ARCHIVE} Threads::Threads ${CMAKE_DL_LIBS} m)
else()
  target_link_libraries(pellmora_sqlite INTERFACE SQLite::SQLite3)
endif()
if(PELLMORA_TESTS)
  find_package(GTest REQUIRED)
  enable_testing()
  include(GoogleTest)
endif()

# asio is used standalone; these keep its compile cost and surface small.
add_library(pellmora_asio INTERFACE)
# ASIO_DISABLE_STD_ALIGNED_ALLOC: asio otherwise picks its frame allocator
# (aligned_alloc or operator new) by whether a standard header came before its
# own in each file, so two files can disagree on one inline function and free
# a coroutine frame with the wrong call (AddressSanitizer: alloc-dealloc-mismatch).
# The definitions go on pellmora_flags, so every file of every target sees asio
# configured the same way, whether or not it links pellmora_asio (a unity batch
# joins files that include different headers first).
add_library(pellmora_flags INTERFACE)
# ASIO_SEPARATE_COMPILATION: asio's non-template part (scheduler, reactor,
# services, error categories) is compiled once into pellmora_asio_library
# (cmake/asio_library.cpp) instead of into every file that includes asio.
target_compile_definitions(pellmora_flags INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_NO_TS_EXECUTORS
  ASIO_DISABLE_STD_ALIGNED_ALLOC ASIO_SEPARATE_COMPILATION)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # asio 1.22 looks for coroutines through a macro clang no longer defines;
  # tell it they are there (the fuzzing build uses clang).
  target_compile_definitions(pellmora_flags INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  # Lock promises (pellmora/thread_safety.hpp) are checked wherever clang
  # compiles: a guarded member touched without its mutex fails the build.
  set(_thread_safety -Wthread-safety -Werror=thread-safety)
  target_compile_options(pellmora_flags INTERFACE ${_thread_safety})
  # Proof that it does: a file that breaks a promise must not compile.
  try_compile(_unguarded_compiles ${CMAKE_BINARY_DIR}/thread_safety_violation
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_safety_violation.cpp
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/common/include"
    COMPILE_DEFINITIONS ${_thread_safety}
    CXX_STANDARD 23)
  if(_unguarded_compiles)
    message(FATAL_ERROR "clang's thread-safety analysis let cmake/thread_safety_violation.cpp compile: "
                        "the lock annotations of pellmora/thread_safety.hpp are not checked")
  endif()
endif()
target_compile_options(pellmora_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wimplicit-fallthrough -Wcast-qual
  $<$<BOOL:${PELLMORA_WERROR}>:-Werror>)
# Release programs keep only the code they reach and load only the libraries
# they call: fewer pages to map and relocate at every start (each client
# command is a whole process) and less resident memory in the idle agent.
target_compile_options(pellmora_flags INTERFACE $<$<CONFIG:Release>:-ffunction-sections -fdata-sections>)
target_link_options(pellmora_flags INTERFACE
  $<$<CONFIG:Release>:LINKER:--gc-sections LINKER:--as-needed LINKER:-O1 LINKER:-z,pack-relative-relocs>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives on coroutine frames and std::optional/variant at -O2.
  target_compile_options(pellmora_flags INTERFACE -Wno-maybe-uninitialized -Wno-dangling-pointer -Wno-mismatched-new-delete)
endif()

if(PELLMORA_SANITIZE STREQUAL "address")
  # UBSan keeps the checks for faults ASan cannot see (signed overflow, shifts,
  # division, bool/enum loads, float casts, bounds, missing returns). It leaves
  # out the checks that instrument every dereference and member call (null,
  # alignment, pointer-overflow, vptr): ASan already reports a null dereference,
  # x86 reads unaligned data, and those four made the test build compile a third
  # slower and its objects twice as large. The fuzz build keeps them all.
  set(_san -fsanitize=address,undefined -fno-sanitize=vptr,alignment,null,pointer-overflow
           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(PELLMORA_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # asio uses std::atomic_thread_fence, which g++ warns TSan cannot see; its
    # fences pair with atomics TSan does track, so the warning is noise here.
    target_compile_options(pellmora_flags INTERFACE -Wno-tsan)
  endif()
endif()
if(PELLMORA_FUZZ)
  set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()
if(_san)
  target_compile_options(pellmora_flags INTERFACE ${_san})
  target_link_options(pellmora_flags INTERFACE ${_san})
endif()

add_library(pellmora_asio_library STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_library.cpp)
target_link_libraries(pellmora_asio_library PRIVATE pellmora_flags PUBLIC Threads::Threads)
target_link_libraries(pellmora_asio INTERFACE pellmora_asio_library Threads::Threads)

# fmt under its usual target name, compiled into the programs (see fmt_library.cpp).
add_library(pellmora_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cpp)
target_include_directories(pellmora_fmt SYSTEM PUBLIC ${PELLMORA_FMT_INCLUDE})
target_link_libraries(pellmora_fmt PRIVATE pellmora_flags)
target_compile_options(pellmora_fmt PRIVATE -w)  # not our code
add_library(fmt::fmt ALIAS pellmora_fmt)

# ---- build time -----------------------------------------------------------
# The test command must fit a two-core machine, and most of a build's time goes
# to code generation for asio's coroutine machinery and GoogleTest, which every
# file instantiates again for itself. So:
# - unity builds for every library, test program and program: the sources of
#   each are compiled in batches of PELLMORA_UNITY_BATCH files, so a batch
#   generates each shared instantiation (asio's coroutine machinery, nlohmann,
#   GoogleTest, the test helpers) once; a library in batches costs 40% less
#   than file by file. Files of one batch share one translation unit, so names
#   in anonymous namespaces must differ between the files of one target (a
#   library's log targets are named once, in its log_target.hpp, not in each
#   file); a file that cannot share (X11's macros, a test's own fake) takes
#   set_source_files_properties(f.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON),
#   a target whose files all share one name
#   set_target_properties(t PROPERTIES UNITY_BUILD OFF).
# - lld instead of ld.bfd when it is installed: the sanitizer builds link some
#   twenty large test programs. Release programs stay with ld.bfd, whose packed
#   relative relocations (which Debian 12's lld lacks) make every start cheaper.
# - no precompiled headers: measured, one header with asio, GoogleTest, fmt and
#   nlohmann (170-200 MB) made the files slower to compile, not faster, in the
#   sanitizer builds: loading it costs more than most files spend on parsing.
option(PELLMORA_UNITY "Compile each target's sources in batches (unity build)" ON)
set(PELLMORA_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")

include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld PELLMORA_HAVE_LLD)
if(PELLMORA_HAVE_LLD AND NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  target_link_options(pellmora_flags INTERFACE -fuse-ld=lld)
endif()

# pellmora_build_speed(target): the unity setting for one target; pellmora_library,
# pellmora_test, pellmora_program and pellmora_benchmark call it.
function(pellmora_build_speed target)
  if(NOT PELLMORA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PELLMORA_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch every file is an included one, and g++ then reports each
    # coroutine frame or lambda that holds a type from an anonymous namespace,
    # a warning meant for headers.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# pellmora_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE dir])
function(pellmora_library name)
  cmake_parse_arguments(A "" "INCLUDE" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC pellmora_flags ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  pellmora_build_speed(${name})
  set_property(GLOBAL APPEND PROPERTY PELLMORA_LIBRARIES ${name})
endfunction()

# pellmora_program(name SOURCES ... LIBS ...)
function(pellmora_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE pellmora_flags ${A_LIBS})
  pellmora_build_speed(${name})
endfunction()

# The version of this build (cmake/PellmoraVersion.cmake, run by the target
# pellmora_version of common/): version.cpp for the programs, version.txt for
# the package. In a git checkout git gives the commit count and hash, and a
# checkout without git stops the configuration; a tree that is no checkout is
# the release alone.
find_package(Git QUIET)
set(PELLMORA_VERSION_DIR "${PROJECT_BINARY_DIR}/generated")

# The package the tests build from this build's programs (packaging/CMakeLists.txt),
# at this build's version, alone in its folder; and a release above the tree's,
# the version of the update commands that install it.
math(EXPR _pellmora_next_minor "${PROJECT_VERSION_MINOR} + 1")
set(PELLMORA_TEST_UPDATE_VERSION "${PROJECT_VERSION_MAJOR}.${_pellmora_next_minor}.0")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE PELLMORA_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
set(PELLMORA_TEST_PACKAGE_DIR "${PROJECT_BINARY_DIR}/test-package")

# pellmora_test(name SOURCES ... [SINGLE_THREADED ...] LIBS ... [LABELS ...] [COST n] [FIXTURES ...])
# One test program per component; each GoogleTest case becomes one CTest test so
# the suite runs in parallel. Tests carry the label "tsan" when they also belong
# in the ThreadSanitizer run. SINGLE_THREADED names files of such a program whose
# tests start no thread, in their own process or in any they run: ThreadSanitizer
# has nothing to watch there, so its build leaves them out. (To count a test's
# threads: strace -f -e trace=clone,clone3 over it. A file that gains a test
# with threads moves back to SOURCES.) A program whose cases run for many seconds (the
# real program under load, real timers) gives a COST, the seconds its slowest
# case takes: CTest starts costly tests first, so on a small machine they run
# alongside the many short ones instead of alone at the end. (After its first
# run CTest uses the times it measured instead.) FIXTURES names CTest fixtures
# the cases need, such as pellmora_package (the test package of this build).
function(pellmora_test name)
  if(NOT PELLMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "COST" "SOURCES;SINGLE_THREADED;LIBS;LABELS;FIXTURES" ${ARGN})
  if(NOT A_COST)
    set(A_COST 0)
  endif()
  if(A_SINGLE_THREADED AND NOT PELLMORA_SANITIZE STREQUAL "thread")
    list(APPEND A_SOURCES ${A_SINGLE_THREADED})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE pellmora_flags ${A_LIBS} pellmora_testing GTest::gmock GTest::gtest_main)
  pellmora_build_speed(${name})
  # Tests find their data and the built programs through these two paths.
  target_compile_definitions(${name} PRIVATE
    PELLMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELLMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Without labels, an empty LABELS would take the next word as its value (and
  # so lose the time limit and the cost): it is named only when there are some.
  set(_properties TIMEOUT 300 COST ${A_COST})
  if(A_LABELS)
    list(APPEND _properties LABELS "${A_LABELS}")
  endif()
  if(A_FIXTURES)
    list(APPEND _properties FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${_properties})
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY PELLMORA_TSAN_TESTS ${name})
  endif()
endfunction()

# pellmora_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target, built only in
# the fuzzing configuration (clang), collected under the pellmora_fuzzers target.
if(PELLMORA_FUZZ)
  add_custom_target(pellmora_fuzzers)
endif()
function(pellmora_fuzzer name)
  if(NOT PELLMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PRIVATE pellmora_flags ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(pellmora_fuzzers ${name})
endfunction()

# pellmora_thread_safety_check(name SOURCES ... LIBS ...): files read by clang
# for its thread-safety analysis only (-fsyntax-only: no code generated,
# nothing linked); the lint's clang-tidy reads them from the compile database
# of the clang configuration, with every other source.
function(pellmora_thread_safety_check name)
  if(NOT PELLMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PRIVATE pellmora_flags ${A_LIBS})
  target_compile_options(${name} PRIVATE -fsyntax-only)
  # One translation unit: the files share most of their headers (asio).
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# pellmora_lint_libraries(): for the lint only (PELLMORA_LINT). clang-tidy spends
# nearly all its time in clang's front end, and each library batch parses asio,
# nlohmann, fmt and the standard library again: most of the lint's time went to
# reading the same headers some forty times. So the lint configuration joins
# the sources of the libraries of each top folder (common, ipc, src, chrome,
# settings, tray) into one syntax-only batch, pellmora_lint_<folder>, with the
# include folders, definitions and options of each library, and leaves the
# libraries' own batches out of the compile database. (Folders stay apart: the
# files of one folder share their names; two folders may not.) A file a
# library keeps out of its batches stays on its own here too; a library built
# without batches is read as it is.
function(pellmora_lint_libraries)
  if(NOT PELLMORA_LINT)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY PELLMORA_LIBRARIES)
  set(folders)
  foreach(library IN LISTS libraries)
    get_target_property(unity ${library} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(dir ${library} SOURCE_DIR)
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    string(REGEX REPLACE "/.*" "" folder "${relative}")
    set(batch pellmora_lint_${folder})
    if(NOT TARGET ${batch})
      add_library(${batch} OBJECT EXCLUDE_FROM_ALL)
      target_compile_options(${batch} PRIVATE -fsyntax-only)
      set_target_properties(${batch} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    endif()
    get_target_property(files ${library} SOURCES)
    foreach(file IN LISTS files)
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
      get_source_file_property(alone "${path}" DIRECTORY "${dir}" SKIP_UNITY_BUILD_INCLUSION)
      if(alone)
        set_source_files_properties("${path}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
      target_sources(${batch} PRIVATE "${path}")
    endforeach()
    target_include_directories(${batch} PRIVATE $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${batch} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>)
    target_compile_options(${batch} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_OPTIONS>)
    set_target_properties(${library} PROPERTIES EXPORT_COMPILE_COMMANDS OFF)
  endforeach()
endfunction()
