// The two versions of this program, named apart so that no caller takes one
// for the other (cmake/PellmoraVersion.cmake writes both, in one generated
// source file, so a new commit recompiles that file alone).
#pragma once

#include <string_view>

namespace pellmora {

// The release this is a build of, "0.5.3": the project version of the
// top-level CMakeLists.txt. It is the version the cloud hears (the agent
// object of the enrolment and of every heartbeat, the User-Agent): the
// cloud's records and its update commands name releases.
extern const std::string_view RELEASE;

// The version of this build, the same in every program and in the package:
// the release, and in a git checkout of its own the commit count and hash
// after it, "0.5.3+765.gcd2235c". Every --version prints it, the agent says it
// in its welcome and status, and self-update compares it with the version an
// update names.
extern const std::string_view BUILD_VERSION;

}  // namespace pellmora
