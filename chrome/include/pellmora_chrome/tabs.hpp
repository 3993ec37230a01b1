// The settings window's tab strip: labels side by side, the selected one
// marked with the accent.
#pragma once

#include <FL/Enumerations.H>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "paint.hpp"
#include "text.hpp"
#include <pellmora_ipc/payload.hpp>

class Fl_Widget;

namespace pellmora_chrome::tabs {

inline constexpr int LABEL_SIZE = 14;
inline constexpr int KEY_LEFT = 0xff51;
inline constexpr int KEY_RIGHT = 0xff53;

struct TabSpan {
  int x = 0;  // offset from the strip's x
  int w = 0;

  bool operator==(const TabSpan&) const = default;
};

int height(Fl_Font font, int size);
// Tabs laid from offset 0, each as wide as its label plus 36.
std::vector<TabSpan> spans(const std::vector<int>& label_widths);

class Tabs {
 public:
  void set_selected(std::size_t index);
  void on_change(std::function<void(std::size_t)> handler);

  std::shared_ptr<std::size_t> selected;
  Fl_Widget* widget = nullptr;
};

Tabs tabs(Rect rect, const std::vector<std::string>& labels, Fl_Font font, paint::Surface surface, std::size_t selected,
          const std::optional<pellmora_ipc::payload::ServiceStatus>& status);

}  // namespace pellmora_chrome::tabs
