// A single-choice list of radio rows: row 0 is "no choice", row k option k - 1.
#pragma once

#include <FL/Enumerations.H>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toggle.hpp"

namespace pellmora_chrome::pick {

using Choice = std::optional<std::string>;

// Row pitch is the toggle row height plus 6; a pick of n options has n + 1 rows.
int height_for(int line_height, std::size_t count);
int height(Fl_Font font, int size, std::size_t count);

class Pick {
 public:
  void set_enabled(bool enabled);
  // Called with the user's new choice: nothing for row 0, else the option text.
  void on_change(std::function<void(const Choice&)> handler);
  // The row that is on, if any (the pick's value).
  std::optional<std::size_t> selected_row() const;

  std::shared_ptr<std::vector<toggle::Toggle>> rows;
  std::shared_ptr<std::vector<std::string>> options;

 private:
  struct Handler {
    std::function<void(const Choice&)> fn;
    bool running = false;
  };
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
};

// `rect` gives x, y and width. Row 0 is on when `current` is nothing, the row
// whose option equals `current` byte for byte otherwise, none when none does.
Pick pick(Rect rect, Fl_Font font, paint::Surface surface, std::string_view none_label,
          const std::vector<std::string>& options, const Choice& current);

}  // namespace pellmora_chrome::pick
