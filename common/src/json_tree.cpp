#include <pellmora/json_tree.hpp>

#include <cstdint>

namespace pellmora::json {

namespace {

// A number kept as written rides in the tree as a binary value of this
// subtype: no parsed JSON text ever gives a binary value, and nlohmann's own
// numbers would round it through a double (or refuse an infinity).
constexpr std::uint64_t NUMBER_TEXT = 0x4E;

// Whether a number needs its text kept: everything but a plain 64-bit
// integer, whose value writes back exactly as it was written.
bool keeps_text(const Value& v) {
  if (v.text.empty()) return false;
  if (v.form == NumberForm::Float || v.form == NumberForm::Huge) return true;
  return v.text == "-0";
}

const Tree::binary_t* number_text(const Tree& t) {
  if (!t.is_binary()) return nullptr;
  const auto& b = t.get_binary();
  if (!b.has_subtype() || b.subtype() != NUMBER_TEXT) return nullptr;
  return &b;
}

// nlohmann's layout (compact, or `indent` spaces a level), with numbers kept
// as written put in as their text.
void dump_into(std::string& out, const Tree& t, int indent, int level) {
  const auto leaf = [&out](const Tree& v) { out += v.dump(-1, ' ', false, Tree::error_handler_t::strict); };
  if (const auto* text = number_text(t)) {
    out.append(text->begin(), text->end());
    return;
  }
  const bool object = t.is_object();
  if ((!object && !t.is_array()) || t.empty()) {
    leaf(t);
    return;
  }
  const bool pretty = indent >= 0;
  const std::string inner = pretty ? std::string(static_cast<std::size_t>(indent * (level + 1)), ' ') : std::string();
  out += object ? '{' : '[';
  if (pretty) out += '\n';
  bool first = true;
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (!first) out += pretty ? ",\n" : ",";
    first = false;
    out += inner;
    if (object) {
      leaf(Tree(it.key()));
      out += pretty ? ": " : ":";
    }
    dump_into(out, it.value(), indent, level + 1);
  }
  if (pretty) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  }
  out += object ? '}' : ']';
}

bool holds_number_text(const Tree& t) {
  if (number_text(t)) return true;
  if (!t.is_object() && !t.is_array()) return false;
  for (const auto& item : t) {
    if (holds_number_text(item)) return true;
  }
  return false;
}

std::string dumped(const Tree& t, int indent) {
  // Trees built by code rather than read from a file go through nlohmann in one pass.
  if (!holds_number_text(t)) return t.dump(indent, ' ', false, Tree::error_handler_t::strict);
  std::string out;
  dump_into(out, t, indent, 0);
  return out;
}

}  // namespace

Tree to_tree(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::Number:
      if (keeps_text(v)) return Tree::binary(Tree::binary_t::container_type(v.text.begin(), v.text.end()), NUMBER_TEXT);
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

std::string dump_compact(const Tree& t) { return dumped(t, -1); }

std::string dump_pretty(const Tree& t) { return dumped(t, 2); }

}  // namespace pellmora::json
