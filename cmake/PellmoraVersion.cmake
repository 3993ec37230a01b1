# The version of this build, written as a source file and a text file:
#
#   cmake -DSOURCE_DIR=<tree> -DRELEASE=<x.y.z> [-DGIT=<git>] -DOUTPUT_DIR=<folder> -P PellmoraVersion.cmake
#
# gives <folder>/version.cpp (pellmora::VERSION) and <folder>/version.txt (the
# text and a line feed, for the package). A tree that is a git checkout of its
# own gives the release, the number of commits up to HEAD and HEAD's short
# hash, `0.5.3+732.g7f63aac`, and `.dirty` after it when tracked files differ
# from HEAD; any other tree gives the release alone. dpkg orders these the way
# the commits came: every commit has more commits behind it than its parent,
# the plain release sorts below each build of it, and a build with changes of
# its own sorts between its commit and the next one, so each newer build is an
# upgrade of the one before.
#
# The build runs this before every build (the target pellmora_version), so a
# new commit or a first change is seen without running CMake again; a file is
# written only when its text changes, so an unchanged version recompiles
# nothing and a new one recompiles version.cpp alone.

foreach(_required SOURCE_DIR RELEASE OUTPUT_DIR)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "PellmoraVersion.cmake needs -D${_required}=...")
  endif()
endforeach()

set(_version "${RELEASE}")
if(GIT)
  # Only the tree's own checkout: a tree unpacked inside another repository
  # (a source package in someone's home folder under git) is no checkout.
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0)
    file(REAL_PATH "${_top}" _top)
    file(REAL_PATH "${SOURCE_DIR}" _source)
  endif()
  if(_rc EQUAL 0 AND _top STREQUAL _source)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-list --count HEAD
                    RESULT_VARIABLE _count_rc OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short HEAD
                    RESULT_VARIABLE _hash_rc OUTPUT_VARIABLE _hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # --no-optional-locks: a build never takes the index's lock from a
    # commit being made meanwhile. Untracked files are no change of the tree.
    execute_process(COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    RESULT_VARIABLE _status_rc OUTPUT_VARIABLE _changes ERROR_QUIET)
    if(_count_rc EQUAL 0 AND _hash_rc EQUAL 0 AND _count MATCHES "^[0-9]+$" AND _hash MATCHES "^[0-9a-f]+$")
      set(_version "${RELEASE}+${_count}.g${_hash}")
      if(NOT _status_rc EQUAL 0 OR NOT _changes STREQUAL "")
        string(APPEND _version ".dirty")
      endif()
    endif()
  endif()
endif()

function(_pellmora_write path text)
  if(EXISTS "${path}")
    file(READ "${path}" _old)
    if(_old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
_pellmora_write("${OUTPUT_DIR}/version.cpp" "// Written by cmake/PellmoraVersion.cmake at build time.
#include <pellmora/version.hpp>

namespace pellmora {

const std::string_view RELEASE = \"${RELEASE}\";
const std::string_view BUILD_VERSION = \"${_version}\";

}  // namespace pellmora
")
_pellmora_write("${OUTPUT_DIR}/version.txt" "${_version}\n")
