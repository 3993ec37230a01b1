// The two pages of the settings window. A builder places a page's widgets
// into the current FLTK group and returns the bottom of what it placed; the
// shell throws a page away and builds it again when its key changes
// (page_key.hpp). Between builds only page::refresh touches a page.
#pragma once

#include <cstdint>
#include <string_view>

#include "pellmora_settings/lay.hpp"
#include "pellmora_settings/page_key.hpp"
#include "pellmora_settings/window.hpp"

namespace pellmora_settings::page {

// The Status tab: the connection banner, the automatic-shutdown line, the
// cloud invitation and one card per UPS with its command buttons.
std::int32_t status(const window::Build& build, std::int32_t x, std::int32_t y, std::int32_t w, std::uint64_t now);
// One UPS card at (cx, t), cw wide; answers its height.
std::int32_t device_card(const window::Build& build, const pellmora_ipc::payload::DeviceView& device, std::int32_t cx,
                         std::int32_t t, std::int32_t cw, std::uint64_t now);

// The Configuration tab: the enrolment header, the editor's place, and the
// Diagnostics card.
std::int32_t config(const window::Build& build, std::int32_t x, std::int32_t y, std::int32_t w);
// The Diagnostics card from `y`; answers its bottom.
std::int32_t diagnostics(const window::Build& build, std::int32_t x, std::int32_t y, std::int32_t w);

// Updates the live widgets in place; nothing while the Status tab is shown.
void refresh(window::Live& live, const state::Console& console, bool config_tab, std::uint64_t now);

// Queues a request for the session client; the shell sends it after the pass.
void send(window::Requests& outbox, pellmora_ipc::client::ClientRequest request);
// Replaces a widget's label, and redraws, only when the text differs.
void set_label(Fl_Widget* widget, std::string_view text);
// A label-value row: the label in fine print in a 220-wide column, the value
// (empty, registered by the caller when it is live) in the rest of the width.
Fl_Widget* row_pair(const window::Build& build, lay::Column& column, std::string_view label);

}  // namespace pellmora_settings::page
