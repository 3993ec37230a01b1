// The "SNMP targets" section of the configuration editor: one card per row of
// the draft with its address, port, name, version and credentials, a Test
// button with its status line, and Remove; then "Add target". A stored secret
// is never shown: a secret row says whether the stored target has one, and
// only a newly typed value goes to the agent.
#include <FL/Fl_Box.H>
#include <FL/Fl_Widget.H>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pellmora/unicode.hpp>
#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/input.hpp>
#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/toggle.hpp>
#include <pellmora_chrome/window.hpp>
#include <pellmora_settings/page.hpp>

namespace pellmora_settings::page {

namespace {

namespace text = pellmora_chrome::text;
namespace paint = pellmora_chrome::paint;
namespace rules = pellmora_ipc::form;
using pellmora_chrome::Rect;
using pellmora_ipc::config::AuthProto;
using pellmora_ipc::config::PrivProto;
using pellmora_ipc::config::SecurityLevel;
using pellmora_ipc::config::SnmpVersionChoice;

using window::SURFACE;
// The label column's width; the value column starts this far to the right of the card's inner
// left.
constexpr std::int32_t LABEL_WIDTH = 220;
// Named because it is also measured to reserve room on every status line.
constexpr std::string_view PORT_MESSAGE = "The port must be a number between 1 and 65535.";
constexpr std::string_view TESTING = "Testing\u2026";

// Maps the form's check codes to messages; any code not listed yields an empty string.
std::string_view row_error(std::uint8_t code) {
  switch (code) {
    case rules::HOST_EMPTY: return "The target address cannot be empty.";
    case rules::PORT_INVALID: return PORT_MESSAGE;
    case rules::V3_USER_EMPTY: return "The SNMPv3 user name cannot be empty.";
    case rules::V3_AUTH_PROTO_MISSING: return "Choose the authentication algorithm.";
    case rules::V3_PRIV_PROTO_MISSING: return "Choose the encryption algorithm.";
    default: return "";
  }
}

// A row's handler: changes the row when the draft still has it.
template <class Edit>
void edit_row(form::Form& f, std::size_t row, Edit&& edit) {
  // Handlers run after the build, when rows may have been removed or the draft dropped; the check
  // turns a stale index into a no-op.
  if (f.draft && row < f.draft->targets.size()) edit(f.draft->targets[row]);
}

// What builds one card: the context, where the card's content goes, and the row.
struct Card {
  // These references are valid only while the card is built, so the handlers capture the form and
  // the index, never the row.
  const EditorContext& c;
  std::size_t index;
  const rules::DraftTarget& row;
  std::int32_t ix;     // the card's inner left
  std::int32_t right;  // the card's inner right edge
  std::int32_t vx;     // the value column
  std::int32_t y;      // the cursor

  const window::Build& b() const { return c.build; }
  std::int32_t th() const {
    return pellmora_chrome::toggle::height(b().fonts.regular, pellmora_chrome::toggle::LABEL_SIZE);
  }
  std::int32_t fh() const { return pellmora_chrome::input::field_height(b().fonts.regular, 14); }

  void label(std::string_view s, std::int32_t h) {
    text::line({ix, y, LABEL_WIDTH, h}, s, {b().fonts.regular, 12, paint::TEXT_DISABLED});
  }

  pellmora_chrome::button::Button button(Rect at, std::string_view s) {
    return pellmora_chrome::button::button(at, s, b().fonts.regular, SURFACE, c.editable);
  }
  std::int32_t button_width(std::string_view s) const {
    return text::width(b().fonts.regular, pellmora_chrome::button::LABEL_SIZE, s) + 36;
  }

  // A label and a text field that writes the row on every edit.
  template <class Store>
  void text_line(std::string_view s, const std::string& value, Store store) {
    label(s, fh());
    // width() equals the column width, so the field is that width less 256, capped at 280 and at
    // least 1: a 600-pixel column gives 280 and a 400-pixel one gives 144.
    const std::int32_t w = std::max(1, std::min(width() - 256, 280));
    auto field = pellmora_chrome::input::field({vx, y, w, fh()}, b().fonts.regular, SURFACE,
                                               pellmora_chrome::input::FieldKind::Text, c.editable, b().console.status);
    field.set_value(value);
    // Each edit is written straight into the draft row by index, and no rebuild is requested.
    field.on_change([form = b().form, index = index, store](const std::string& typed) {
      edit_row(*form, index, [&](rules::DraftTarget& r) { store(r, typed); });
    });
    y += fh();
  }
  // right - ix is the column width less 36 of padding, so adding 36 back gives the column width.
  std::int32_t width() const { return right - ix + 36; }  // the column's width W

  // A label and radio toggles from the value column, wrapping at the right edge.
  template <class Choose>
  void radios(std::string_view s, const std::vector<std::pair<std::string_view, int>>& options, int current,
              Choose choose) {
    label(s, th());
    // Toggles flow from the value column with 18 pixels between them and wrap at the inner right
    // edge.
    auto row_cursor = lay::Row::at(vx, y, right - vx, th(), 18);
    for (const auto& [text_label, number] : options) {
      // The label width plus one and a half toggle heights for the mark, plus 18.
      const std::int32_t w =
          text::width(b().fonts.regular, pellmora_chrome::toggle::LABEL_SIZE, text_label) + th() * 3 / 2 + 18;
      auto t = pellmora_chrome::toggle::toggle(row_cursor.next(w), text_label, b().fonts.regular, SURFACE,
                                               pellmora_chrome::toggle::ToggleStyle::Radio, number == current);
      t.set_enabled(c.editable);
      // A choice can change which rows the card shows (a version or security level), so each
      // toggle also requests a rebuild.
      t.on_toggle([form = b().form, rebuild = b().rebuild, index = index, number = number, choose](bool) {
        edit_row(*form, index, [&](rules::DraftTarget& r) { choose(r, number); });
        *rebuild = true;
      });
    }
    // y moves below the last line of toggles, however many times they wrapped.
    y = row_cursor.y + th();
  }

  // What a secret row shows and offers for the secret's state (`proto_row` and
  // `secret_row` of the editor).
  void secret_row(std::string_view s, Secret secret, const rules::SecretDraft& draft, bool stored) {
    label(s, fh());
    auto flow = lay::Row::at(vx, y, right - vx, fh(), 6);
    const auto& font = b().fonts.regular;
    // A text box sized to its words plus 18, placed on the same flow as the buttons.
    auto box = [&](std::string_view shown, Fl_Color colour) {
      text::line(flow.next(text::width(font, 14, shown) + 18), shown, {font, 14, colour});
    };
    auto set_to = [&](std::string_view button_label, rules::SecretDraft value) {
      auto button = pellmora_chrome::button::button(flow.next(button_width(button_label)), button_label, font, SURFACE,
                                                    c.editable);
      // The handler captures the Secret, which and row index, and the value; Secret::set drops the
      // write if the row or its SNMPv3 block is gone.
      button.set_callback([form = b().form, rebuild = b().rebuild, secret, value] {
        if (form->draft) secret.set(form->draft->targets, value);
        *rebuild = true;
      });
    };
    // Four states: untouched with a stored secret, untouched with none, cleared, and typed.
    if (draft.is_untouched() && stored) {
      box("\u2022\u2022\u2022\u2022  unchanged", paint::TEXT_DISABLED);
      // Replace switches to an empty Typed draft, which the rebuild shows as a secret field.
      set_to("Replace", rules::SecretDraft::typed(""));
      set_to("Remove credential", rules::SecretDraft::cleared());
    } else if (draft.is_untouched()) {
      box("no credential stored", paint::TEXT_DISABLED);
      set_to("Replace", rules::SecretDraft::typed(""));
    } else if (draft.is_cleared()) {
      // Undo returns a cleared secret to untouched, so the stored value is kept when saving.
      box("will be removed when you save", paint::WARNING);
      set_to("Undo", rules::SecretDraft::untouched());
    } else {
      auto field = pellmora_chrome::input::field(
          flow.next(220), font, SURFACE, pellmora_chrome::input::FieldKind::Secret, c.editable, b().console.status);
      // The field holds only what has been typed in this draft, never the stored secret.
      field.set_value(std::get<rules::SecretDraft::Typed>(draft.kind).text);
      // Typing keeps the secret Typed: the page is not rebuilt while the user types.
      field.on_change([form = b().form, secret](const std::string& typed) {
        if (form->draft) secret.set(form->draft->targets, rules::SecretDraft::typed(typed));
      });
      set_to("Undo", rules::SecretDraft::untouched());
    }
    y = flow.y + fh();
  }
};

// Whether the stored target the row came from holds each secret.
struct Stored {
  bool community = false;
  bool auth_key = false;
  bool priv_key = false;
};
Stored stored_of(const pellmora_ipc::config::ConfigView& view, const rules::DraftTarget& row) {
  // A row added in the editor (no `from`) or an index past the loaded view reports no stored
  // secrets.
  if (!row.from || *row.from >= view.snmp_targets.size()) return {};
  const auto& t = view.snmp_targets[*row.from];
  // The SNMPv3 keys count as stored only when the stored target has an SNMPv3 block.
  return {t.community_set, t.v3 && t.v3->auth_key_set, t.v3 && t.v3->priv_key_set};
}

void credentials(Card& card, const Stored& stored) {
  const auto& row = card.row;
  const std::size_t index = card.index;
  // An SNMPv2c row shows only the community; everything after this is for SNMPv3.
  if (row.version == SnmpVersionChoice::V2c) {
    card.secret_row("Community", {Secret::Which::Community, index}, row.community, stored.community);
    return;
  }
  card.text_line("User", row.v3 ? row.v3->user : std::string(), [](rules::DraftTarget& r, const std::string& typed) {
    if (r.v3) r.v3->user = typed;
  });
  // A row marked SNMPv3 without a block shows the defaults; its controls change
  // nothing until a switch to SNMPv2c and back makes one.
  const SecurityLevel level = row.v3 ? row.v3->security_level : SecurityLevel::AuthPriv;
  card.radios("Security", {{"None", 1}, {"Authentication", 2}, {"Authentication and encryption", 3}},
              static_cast<int>(level), [](rules::DraftTarget& r, int number) {
                if (r.v3) r.v3->security_level = static_cast<SecurityLevel>(number);
              });
  if (level != SecurityLevel::NoAuthNoPriv) {
    // 0 when no algorithm is chosen, which matches no option, so no radio is on.
    const int auth = row.v3 && row.v3->auth_proto ? static_cast<int>(*row.v3->auth_proto) : 0;
    card.radios("Authentication algorithm", {{"MD5", 1}, {"SHA", 2}, {"SHA-256", 3}}, auth,
                [](rules::DraftTarget& r, int number) {
                  // An out-of-range number clears the choice, through auth_from.
                  if (r.v3) r.v3->auth_proto = auth_from(number);
                });
    // Without an SNMPv3 block the key row shows an untouched default draft, whose buttons change
    // nothing, because Secret::set needs the block.
    const auto& key = row.v3 ? row.v3->auth_key : rules::SecretDraft{};
    card.secret_row("Authentication key", {Secret::Which::AuthKey, index}, key, stored.auth_key);
  }
  if (level == SecurityLevel::AuthPriv) {
    const int priv = row.v3 && row.v3->priv_proto ? static_cast<int>(*row.v3->priv_proto) : 0;
    card.radios("Encryption algorithm", {{"DES", 1}, {"AES", 2}}, priv, [](rules::DraftTarget& r, int number) {
      if (r.v3) r.v3->priv_proto = priv_from(number);
    });
    const auto& key = row.v3 ? row.v3->priv_key : rules::SecretDraft{};
    card.secret_row("Encryption key", {Secret::Which::PrivKey, index}, key, stored.priv_key);
  }
}

void target_row(const EditorContext& c, lay::Column& column, std::size_t index) {
  const auto& b = c.build;
  // Precondition: the draft exists and index is in range; targets_section calls this only for
  // indices below the row count.
  const rules::DraftTarget& row = b.form->draft->targets[index];
  const std::int32_t top = column.y;
  auto* card_box = pellmora_chrome::window::card({column.x, top, column.w, 0}, SURFACE);
  const std::int32_t ix = column.x + 18;
  // The inner right edge is 18 in from the column's edge, the value column is LABEL_WIDTH past the
  // inner left, and the cursor starts 18 below the top.
  Card card{c, index, row, ix, column.x + column.w - 18, ix + LABEL_WIDTH, top + 18};

  card.text_line("Address", row.host, [](rules::DraftTarget& r, const std::string& typed) { r.host = typed; });
  card.text_line("Port", row.port, [](rules::DraftTarget& r, const std::string& typed) { r.port = typed; });
  card.text_line("Name", row.name, [](rules::DraftTarget& r, const std::string& typed) { r.name = typed; });
  card.radios("Version", {{"SNMPv2c", 1}, {"SNMPv3", 2}}, static_cast<int>(row.version),
              [](rules::DraftTarget& r, int number) {
                // The radio numbers 1 and 2 are cast straight to the version choice.
                r.version = static_cast<SnmpVersionChoice>(number);
                // Back on SNMPv2c the block stays, hidden: it holds the stored
                // SNMPv3 user and keys, which a save keeps.
                if (r.version == SnmpVersionChoice::V3 && !r.v3) r.v3 = rules::new_v3_block();
              });
  // Stored secrets are looked up in the view as loaded, through the row's `from` index.
  credentials(card, stored_of(*c.view, row));

  const std::int32_t iw = column.w - 36;
  // Room for the longest check message, or for what the line says now (a
  // report that arrives later grows the line in place).
  const std::int32_t status_h =
      std::max({text::measure(b.fonts.regular, 12, PORT_MESSAGE, iw), text::line_height(b.fonts.regular, 12),
                text::measure(b.fonts.regular, 12, target_status(b.console, *b.form, index), iw)});
  window::EditorLive::Row live;
  // The status box starts empty; refresh_target_rows fills it and grows it to fit.
  live.status = text::block({ix, card.y + 6, iw, status_h}, "", {b.fonts.regular, 12, paint::WARNING});
  card.y += 6 + status_h + 6;

  const std::int32_t bh = text::line_height(b.fonts.regular, pellmora_chrome::button::LABEL_SIZE) + 18;
  auto buttons = lay::Row::at(ix, card.y, iw, bh, 6);
  // Shared with the Test handler, which reads it when pressed; refresh_target_rows updates it, so
  // a press uses the newest sequence number without a rebuild.
  live.probe_seq = std::make_shared<std::uint64_t>(b.console.probe_seq_now());
  live.test =
      pellmora_chrome::button::button(buttons.next(card.button_width("Test")), "Test", b.fonts.regular, SURFACE, false);
  live.test.set_callback([form = b.form, outbox = b.outbox, view = c.view, seq = live.probe_seq, index] {
    // send_probe may decline, in which case nothing is sent.
    if (auto request = form->send_probe(*seq, *view, index)) send(*outbox, std::move(*request));
  });
  auto remove = card.button(buttons.next(card.button_width("Remove")), "Remove");
  remove.set_callback([form = b.form, rebuild = b.rebuild, index] {
    // The rows below move up with their test state and notes.
    form->remove_row(index);
    *rebuild = true;
  });
  card.y = buttons.y + bh;
  // Live rows are pushed in row order, so live.rows[i] matches draft row i in refresh_target_rows.
  b.live.editor.rows.push_back(std::move(live));

  card_box->resize(column.x, top, column.w, card.y + 18 - top);
  // The next card starts 6 below this one's bottom padding.
  column.y = card.y + 18 + 6;
}

}  // namespace

void Secret::set(std::vector<rules::DraftTarget>& rows, rules::SecretDraft value) const {
  // An index out of range is a no-op, and a key needs the row's SNMPv3 block, otherwise the value
  // is dropped.
  if (row >= rows.size()) return;
  auto& target = rows[row];
  switch (which) {
    case Which::Community: target.community = std::move(value); break;
    case Which::AuthKey:
      if (target.v3) target.v3->auth_key = std::move(value);
      break;
    case Which::PrivKey:
      if (target.v3) target.v3->priv_key = std::move(value);
      break;
  }
}

std::optional<AuthProto> auth_from(int number) {
  // 1 to 3 are cast to the algorithm; anything else, such as the 0 shown when none is chosen,
  // gives none.
  if (number < 1 || number > 3) return std::nullopt;
  return static_cast<AuthProto>(number);
}

std::optional<PrivProto> priv_from(int number) {
  // 1 and 2 are cast to the algorithm; anything else gives none.
  if (number < 1 || number > 2) return std::nullopt;
  return static_cast<PrivProto>(number);
}

void targets_section(const EditorContext& c, lay::Column& column) {
  const auto& b = c.build;
  const std::int32_t title_h = text::measure(b.fonts.regular, 15, "SNMP targets", column.w);
  text::block(column.row_of(column.w, title_h), "SNMP targets", {b.fonts.regular, 15, paint::TEXT});
  column.y += 6;
  // Precondition: the draft exists, since it is dereferenced unchecked here and in target_row.
  const auto& rows = b.form->draft->targets;
  for (std::size_t i = 0; i < rows.size(); ++i) target_row(c, column, i);
  // With no rows, a one-line note stands in for the cards.
  if (rows.empty()) {
    const std::string_view none = "No SNMP target configured.";
    const std::int32_t h =
        std::max(text::measure(b.fonts.regular, 14, none, column.w), text::line_height(b.fonts.regular, 14));
    text::block(column.row_of(column.w, h), none, {b.fonts.regular, 14, paint::TEXT_DISABLED});
    column.y += 6;
  }
  const std::int32_t bh = text::line_height(b.fonts.regular, pellmora_chrome::button::LABEL_SIZE) + 18;
  // The button is never wider than the column.
  const std::int32_t bw =
      std::min(text::width(b.fonts.regular, pellmora_chrome::button::LABEL_SIZE, "Add target") + 36, column.w);
  auto add = pellmora_chrome::button::button(column.row_of(bw, bh), "Add target", b.fonts.regular, SURFACE, c.editable);
  add.set_callback([form = b.form, rebuild = b.rebuild] {
    // The new row only appears after the rebuild that this handler requests.
    form->add_row();
    *rebuild = true;
  });
}

std::string target_status(const state::Console& console, const form::Form& f, std::size_t row) {
  // A row the draft no longer has shows nothing.
  if (!f.draft || row >= f.draft->targets.size()) return {};
  // Order sets precedence: a check error first, then "Testing…" while this row's probe runs, then
  // this row's note, then a matching report.
  if (const auto code = rules::field_error(*f.draft, row); code != rules::ROW_OK) return std::string(row_error(code));
  if (f.probing && f.probing->row == row) return std::string(TESTING);
  if (f.probe_note && f.probe_note->row == row) return f.probe_note->text;
  const auto& target = f.draft->targets[row];
  // The report matches on trimmed host and parsed port, so a report for "ups.local" on 1161 shows
  // on a row typed as " ups.local " with port "1161".
  if (console.probe && pellmora::unicode::trim(target.host) == console.probe->host &&
      rules::parsed_port(target) == console.probe->port) {
    return console.probe->result.user_message(console.probe->host, console.probe->port);
  }
  return {};
}

void refresh_target_rows(window::EditorLive& live, const state::Console& console, const form::Form& f) {
  const auto* link = std::get_if<state::Connected>(&console.link);
  // Editing, and so testing, needs a live privileged link.
  const bool editable = link != nullptr && link->privileged;
  for (std::size_t i = 0; i < live.rows.size(); ++i) {
    auto& row = live.rows[i];
    *row.probe_seq = console.probe_seq_now();
    const bool enabled = editable && f.can_probe(i) && f.draft && i < f.draft->targets.size();
    // set_enabled is called only when the state actually changes.
    if (row.test.state->enabled != enabled) row.test.set_enabled(enabled);
    const std::string status = target_status(console, f, i);
    // Each row's growth, as returned by grow_to_text, is added to live.grown before the new text
    // is set.
    live.grown += grow_to_text(row.status, status);
    set_label(row.status, status);
  }
}

}  // namespace pellmora_settings::page
