#include <pellmora_chrome/font.hpp>

#include <FL/Fl.H>

#include <cstring>
#include <memory>

namespace pellmora_chrome::font {

namespace {

std::optional<std::size_t> find(const std::vector<std::string>& names, const std::string& wanted) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == wanted) return i;
  }
  return std::nullopt;
}

// FLTK keeps the pointer it is given for a slot's name, so the text must live
// as long as the process.
const char* keep(const std::string& name) {
  static std::vector<std::unique_ptr<char[]>> kept;
  auto copy = std::make_unique<char[]>(name.size() + 1);
  std::memcpy(copy.get(), name.c_str(), name.size() + 1);
  kept.push_back(std::move(copy));
  return kept.back().get();
}

}  // namespace

std::optional<Choice> pick(const std::vector<std::string>& names) {
  for (const char* family : FAMILIES) {
    const auto regular = find(names, std::string(" ") + family);
    if (!regular) continue;
    return Choice{*regular, find(names, std::string("B") + family)};
  }
  return std::nullopt;
}

Fonts resolve() {
  const Fl_Font count = Fl::set_fonts("*");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (Fl_Font f = 0; f < count; ++f) {
    const char* name = Fl::get_font(f);
    names.emplace_back(name != nullptr ? name : "");
  }
  const auto choice = pick(names);
  if (!choice) return Fonts{FL_HELVETICA, FL_HELVETICA_BOLD};
  Fl::set_font(FL_HELVETICA, keep(names[choice->regular]));
  if (!choice->bold) return Fonts{FL_HELVETICA, FL_HELVETICA};
  Fl::set_font(FL_HELVETICA_BOLD, keep(names[*choice->bold]));
  return Fonts{FL_HELVETICA, FL_HELVETICA_BOLD};
}

}  // namespace pellmora_chrome::font
