#include <pellmora_chrome/pick.hpp>

namespace pellmora_chrome::pick {

namespace {

constexpr int ROW_GAP = 6;

}  // namespace

int height_for(int line_height, std::size_t count) {
  return (toggle::row_height(line_height) + ROW_GAP) * static_cast<int>(count + 1);
}

int height(Fl_Font font, int size, std::size_t count) { return height_for(text::line_height(font, size), count); }

void Pick::set_enabled(bool enabled) {
  for (auto& row : *rows) row.set_enabled(enabled);
}

std::optional<std::size_t> Pick::selected_row() const {
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if ((*rows)[i].is_on()) return i;
  }
  return std::nullopt;
}

void Pick::on_change(std::function<void(const Choice&)> handler) {
  handler_->fn = std::move(handler);
  // Each row moves the choice to itself, then tells the pick's handler. The
  // row handlers live in the row widgets, which the window owns; they share
  // the lists, so the pick keeps working after this handle is dropped.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    (*rows)[i].on_toggle([rows = rows, options = options, handler = handler_, i](bool) {
      for (std::size_t k = 0; k < rows->size(); ++k) (*rows)[k].set_on(k == i);
      const Choice choice = i == 0 ? Choice{} : Choice{(*options)[i - 1]};
      // A choice made from inside the handler only moves the rows.
      if (handler->running || !handler->fn) return;
      handler->running = true;
      auto fn = handler->fn;
      fn(choice);
      handler->running = false;
    });
  }
}

Pick pick(Rect rect, Fl_Font font, paint::Surface surface, std::string_view none_label,
          const std::vector<std::string>& options, const Choice& current) {
  const int row = toggle::height(font, toggle::LABEL_SIZE);
  const int pitch = row + ROW_GAP;
  Pick p;
  p.rows = std::make_shared<std::vector<toggle::Toggle>>();
  p.options = std::make_shared<std::vector<std::string>>(options);
  p.rows->push_back(toggle::toggle(Rect{rect.x, rect.y, rect.w, row}, none_label, font, surface,
                                   toggle::ToggleStyle::Radio, !current.has_value()));
  for (std::size_t k = 1; k <= options.size(); ++k) {
    const bool on = current.has_value() && *current == options[k - 1];
    p.rows->push_back(toggle::toggle(Rect{rect.x, rect.y + static_cast<int>(k) * pitch, rect.w, row}, options[k - 1],
                                     font, surface, toggle::ToggleStyle::Radio, on));
  }
  return p;
}

}  // namespace pellmora_chrome::pick
