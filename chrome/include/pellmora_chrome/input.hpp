// The single-line text field with its own frame and focus ring. The secret
// kind is FLTK's secret input: characters masked, and neither copy nor drag
// lets them out (the X11 tests hold FLTK to that).
#pragma once

#include <FL/Enumerations.H>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "paint.hpp"
#include "text.hpp"
#include <pellmora_ipc/payload.hpp>

class Fl_Input;

namespace pellmora_chrome::input {

inline constexpr int TEXT_SIZE = 14;

enum class FieldKind : std::uint8_t { Text, Secret };

struct FieldState {
  bool focused = false;
  bool enabled = true;
  // Enter (or keypad Enter) in the field; without it FLTK passes Enter on.
  std::function<void()> on_enter;
};

int field_height(Fl_Font font, int size);

class Field {
 public:
  // Replaces the text only when it differs, so the caret and selection survive
  // while the user types.
  void set_value(std::string_view text);
  std::string value() const;
  void focus();
  // Called with the whole text each time it changes.
  void on_change(std::function<void(const std::string&)> handler);
  // Called when Enter is pressed in the field, which then keeps the focus.
  void on_enter(std::function<void()> handler);

  std::shared_ptr<FieldState> state;
  Fl_Input* input = nullptr;
};

Field field(Rect rect, Fl_Font font, paint::Surface surface, FieldKind kind, bool enabled,
            const std::optional<pellmora_ipc::payload::ServiceStatus>& status);

}  // namespace pellmora_chrome::input
