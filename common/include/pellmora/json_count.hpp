// Counting the values of a JSON text without reading it.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellmora::json {

// At least as many values as `parse` builds from `text` (and from any prefix
// it reads before a fault), counted without building them. Bytes alone do not
// bound what a text costs to read: a tree of tiny values takes some fifty
// times the text's size, so a reader of outside input holds the count to
// what its record may legally hold before it parses.
std::size_t values_at_most(std::string_view text);

}  // namespace pellmora::json
