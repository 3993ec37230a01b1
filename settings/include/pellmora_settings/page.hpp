// The two pages of the settings window. A builder places a page's widgets
// into the current FLTK group and returns the bottom of what it placed; the
// shell throws a page away and builds it again when its key changes
// (page_key.hpp). Between builds only page::refresh touches a page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pellmora_ipc/config.hpp>
#include <pellmora_ipc/form.hpp>
#include "form.hpp"
#include "lay.hpp"
#include "page_key.hpp"
#include "window.hpp"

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
// `request_notice` fills the request line while no request failure does.
void refresh(window::Live& live, const state::Console& console, bool config_tab, std::uint64_t now,
             const std::optional<std::string>& request_notice = std::nullopt);

// ---- The configuration editor ------------------------------------------------

// What the editor's parts share while they build: the page's copy of the view
// the draft was made from (the handlers that save or test use it), and
// whether the session may change the configuration (connected and privileged).
struct EditorContext {
  const window::Build& build;
  std::shared_ptr<const pellmora_ipc::config::ConfigView> view;
  bool editable = false;
};

// The editor at the column, which it leaves below what it built.
void editor(const window::Build& build, lay::Column& column);
// The editor's live widgets, every pass while the Configuration tab is shown.
void refresh_editor(window::EditorLive& live, const state::Console& console, const form::Form& form);

// The "SNMP targets" section: one card per draft row, then "Add target".
void targets_section(const EditorContext& context, lay::Column& column);
// Each row's status line, Test button and probe-sequence cell.
void refresh_target_rows(window::EditorLive& live, const state::Console& console, const form::Form& form);
// The status line of target row `row`: its first error, "Testing…", the
// failure of its last test, or the last probe report for its address and port.
std::string target_status(const state::Console& console, const form::Form& form, std::size_t row);

// One secret of one target row.
struct Secret {
  enum class Which : std::uint8_t { Community, AuthKey, PrivKey };
  Which which = Which::Community;
  std::size_t row = 0;
  // Stores `value` into that secret; nothing for a row that is gone, or for a
  // key of a row without an SNMPv3 block.
  void set(std::vector<pellmora_ipc::form::DraftTarget>& rows, pellmora_ipc::form::SecretDraft value) const;
};
// The algorithm a toggle's number stands for: 1..3 and 1..2 kept, else none.
std::optional<pellmora_ipc::config::AuthProto> auth_from(int number);
std::optional<pellmora_ipc::config::PrivProto> priv_from(int number);

// Queues a request for the session client; the shell sends it after the pass.
void send(window::Requests& outbox, pellmora_ipc::client::ClientRequest request);
// Replaces a widget's label, and redraws, only when the text differs.
void set_label(Fl_Widget* widget, std::string_view text);
// Makes a text frame as tall as `text` needs at its width, in place: what
// lies below it on the page moves down and what encloses it (its card)
// lengthens. Returns the growth; a frame never shrinks.
std::int32_t grow_to_text(Fl_Widget* frame, std::string_view text);
// A label-value row: the label in fine print in a 220-wide column, the value
// (empty, registered by the caller when it is live) in the rest of the width.
Fl_Widget* row_pair(const window::Build& build, lay::Column& column, std::string_view label);

}  // namespace pellmora_settings::page
