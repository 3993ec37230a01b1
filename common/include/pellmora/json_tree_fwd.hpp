// The name of the value tree (pellmora/json_tree.hpp) without nlohmann's
// definitions, for headers that only mention it: a header that includes all of
// nlohmann/json.hpp costs every file that includes the header a second or more
// of compile time.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace pellmora::json {

using Tree = nlohmann::json;

}  // namespace pellmora::json
