#include "pellmora/json_tree.hpp"

namespace pellmora::json {

Tree to_tree(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::Number:
      switch (v.form) {
        case NumberForm::Unsigned: return v.u;
        case NumberForm::Signed: return v.i;
        case NumberForm::Float:
        case NumberForm::Huge: return v.d;
      }
      return v.d;
    case Kind::String: return v.text;
    case Kind::Array: {
      Tree a = Tree::array();
      for (const auto& item : v.items) a.push_back(to_tree(item));
      return a;
    }
    case Kind::Object: {
      Tree o = Tree::object();
      for (const auto& m : v.members) o[m.key] = to_tree(m.value);
      return o;
    }
  }
  return nullptr;
}

std::string dump_compact(const Tree& t) { return t.dump(-1, ' ', false, Tree::error_handler_t::strict); }

std::string dump_pretty(const Tree& t) { return t.dump(2, ' ', false, Tree::error_handler_t::strict); }

}  // namespace pellmora::json
