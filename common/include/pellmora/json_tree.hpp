// Value trees with sorted keys (nlohmann::json), for the places that build JSON
// as a tree rather than writing a record: the configuration fingerprint's input
// and the objects merged into config.json. Its std::map keeps object keys in
// ascending byte order, which is the order those texts need.
//
// This header pulls in nlohmann/json.hpp: include it only from source files
// (headers name the type through pellmora/json_tree_fwd.hpp).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "json.hpp"
#include "json_tree_fwd.hpp"

namespace pellmora::json {

// Converts a parsed value; for a key given twice the last value wins. A number
// with a fraction or an exponent, beyond 64 bits, or written -0 keeps its text
// (a value these dumps write back exactly as it was read, never rounded
// through a double); other code sees it as a binary value.
Tree to_tree(const Value& v);

// Compact text, keys sorted (nlohmann's map order), non-ASCII kept as UTF-8.
// Throws nlohmann's type_error for a string that is not UTF-8.
std::string dump_compact(const Tree& t);
// Two-space indentation, as config.json is stored.
std::string dump_pretty(const Tree& t);

}  // namespace pellmora::json
