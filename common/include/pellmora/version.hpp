// The version of this build, the same in every program and in the package:
// the release of the top-level CMakeLists.txt, and in a git checkout the
// commit count and hash after it (cmake/PellmoraVersion.cmake). It lives in
// one generated source file, so a new commit recompiles that file alone.
#pragma once

#include <string_view>

namespace pellmora {

extern const std::string_view VERSION;

}  // namespace pellmora
