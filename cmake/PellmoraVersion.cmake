# The version of this build, written as a source file and a text file:
#
#   cmake -DSOURCE_DIR=<tree> -DRELEASE=<x.y.z> [-DGIT=<git>] -DOUTPUT_DIR=<folder> -P PellmoraVersion.cmake
#
# gives <folder>/version.cpp (pellmora::RELEASE, the release, and
# pellmora::BUILD_VERSION, this build's version) and <folder>/version.txt (the
# build's version and a line feed, for the package). A tree that is a git
# checkout of its own (.git at its top: a folder, or the file of a worktree or
# a submodule) gives the release, the number of commits up to HEAD and HEAD's
# short hash, `0.5.3+732.g7f63aac`, and `.dirty` after it when tracked files
# differ from HEAD; any other tree (an unpacked source tarball, a tree inside
# another repository) gives the release alone. dpkg orders these the way the
# commits came: every commit has more commits behind it than its parent, the
# plain release sorts below each build of it, and a build with changes of its
# own sorts between its commit and the next one, so each newer build is an
# upgrade of the one before.
#
# That order needs the whole history. A checkout whose history git cannot give
# whole (a shallow clone counts only the commits it fetched; a checkout git
# refuses to read, such as one of another account, or one without git
# installed, would give the release alone) would build a version below the
# builds before it, so this script fails instead, saying why and how to mend
# it, and with it the configuration and the build. git's refusal of a checkout
# of another account stands: it is mended as git says, never bypassed here.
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
set(_failure "")
if(EXISTS "${SOURCE_DIR}/.git")
  file(REAL_PATH "${SOURCE_DIR}" _source)
  set(_cannot "The version of this build cannot be told: ${_source} is a git checkout")
  set(_mend "Mend the checkout or clone it afresh.")
  # git's own words are read below: the same in every locale.
  set(ENV{LC_ALL} C)
  if(NOT GIT OR NOT EXISTS "${GIT}")
    set(_failure "${_cannot}, and git is not installed. Install it and build again:\n  apt-get install git")
  else()
    execute_process(COMMAND "${GIT}" -C "${_source}" rev-parse --show-toplevel --is-shallow-repository --short HEAD
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _facts ERROR_VARIABLE _said
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "[^\n]+" _said "${_said}")
    string(REPLACE "\n" ";" _facts "${_facts}")
    list(LENGTH _facts _count)
    if(NOT _rc EQUAL 0 AND _said MATCHES "dubious ownership")
      string(CONCAT _failure
        "${_cannot} that belongs to another account, which git refuses to read (git: ${_said}). "
        "Build it as the account that owns it, or with sudo from that account, or, if you trust the checkout, "
        "mark it safe:\n  git config --global --add safe.directory ${_source}")
    elseif(NOT _rc EQUAL 0 OR NOT _count EQUAL 3)
      set(_failure "${_cannot}, and git cannot read it (git: ${_said}). ${_mend}")
    else()
      list(GET _facts 0 _top)
      list(GET _facts 1 _shallow)
      list(GET _facts 2 _hash)
      file(REAL_PATH "${_top}" _top)
      if(NOT _top STREQUAL _source)
        set(_failure "${_cannot}, but git reads ${_top} for it: its .git is no repository git can read. ${_mend}")
      elseif(_shallow STREQUAL "true")
        string(CONCAT _failure
          "The version of this build cannot be told: ${_source} is a shallow clone, in which git counts only "
          "the commits it fetched, so this build would carry a version below the builds of the commits before it. "
          "Fetch the whole history, or clone without --depth:\n  git -C ${_source} fetch --unshallow")
      endif()
    endif()
  endif()
  if(_failure STREQUAL "")
    execute_process(COMMAND "${GIT}" -C "${_source}" rev-list --count HEAD
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _commits ERROR_VARIABLE _said
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    # --no-optional-locks: a build never takes the index's lock from a
    # commit being made meanwhile. Untracked files are no change of the tree.
    if(_rc EQUAL 0)
      execute_process(COMMAND "${GIT}" --no-optional-locks -C "${_source}" status --porcelain --untracked-files=no
                      RESULT_VARIABLE _rc OUTPUT_VARIABLE _changes ERROR_VARIABLE _said)
    endif()
    string(REGEX MATCH "[^\n]+" _said "${_said}")
    if(NOT _rc EQUAL 0 OR NOT _commits MATCHES "^[0-9]+$" OR NOT _hash MATCHES "^[0-9a-f]+$")
      set(_failure "${_cannot}, and git cannot read it (git: ${_said}). ${_mend}")
    else()
      set(_version "${RELEASE}+${_commits}.g${_hash}")
      if(NOT _changes STREQUAL "")
        string(APPEND _version ".dirty")
      endif()
    endif()
  endif()
endif()
if(NOT _failure STREQUAL "")
  message(FATAL_ERROR "${_failure}")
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
