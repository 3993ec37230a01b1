// Small helpers for the configuration readers (private to this folder).
#pragma once

#include <string>
#include <string_view>

#include <pellmora/json.hpp>

namespace pellmora_agent::config::detail {

// The kit's typed readers do not know the member they read; an operator who
// edits config.json by hand needs the key to find the culprit.
template <class T>
pellmora::json::Read<T> named(pellmora::json::Read<T> r, std::string_view key) {
  if (!r && !r.error().names_key) {
    r.error().what += " for `";
    r.error().what += key;
    r.error().what += '`';
    r.error().names_key = true;
  }
  return r;
}

}  // namespace pellmora_agent::config::detail
