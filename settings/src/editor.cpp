// The configuration editor, the body of the Configuration tab: the data
// source, the SNMP targets (target_rows.cpp), the automatic shutdown and Save.
// It edits only the form's draft; handlers record what the user did and the
// next pass of the GUI loop sends what the form returns. Typing never
// rebuilds the page: the refresh keeps the live lines current.
#include <FL/Fl_Box.H>
#include <FL/Fl_Widget.H>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/input.hpp>
#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/pick.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/toggle.hpp>
#include <pellmora_chrome/window.hpp>
#include <pellmora_settings/page.hpp>
#include <pellmora_settings/words.hpp>

namespace pellmora_settings::page {

namespace {

namespace text = pellmora_chrome::text;
namespace paint = pellmora_chrome::paint;
namespace rules = pellmora_ipc::form;
using pellmora_chrome::Rect;
using pellmora_chrome::TextStyle;
using pellmora_ipc::config::SourceChoice;

using window::SURFACE;

// Each banner string has its own case. NOT_ANSWERING shows whenever the link is not Connected.
// NOT_PRIVILEGED shows when the link is connected but not privileged. READ_REFUSED shows in place
// of the failure text and the retry button, and only when the failed read was refused.
constexpr std::string_view NOT_ANSWERING = "The service is not answering \u2014 the configuration cannot be changed.";
constexpr std::string_view NOT_PRIVILEGED = "Administrator rights are needed to change the configuration.";
constexpr std::string_view READ_REFUSED =
    "The agent refused to show the configuration: only root or members of the pellmora-admin group can read and "
    "change the configuration.";
// READING shows while there is no view and no failed read. SAVING is also the text that sets the
// minimum height of the save status line in save_row.
constexpr std::string_view READING = "Reading the configuration\u2026";
constexpr std::string_view SAVING = "Saving\u2026";
// The label is never set to this text here. It is only measured, so that the source notice line
// built in source_section is tall enough for it.
constexpr std::string_view RESTART_NOTICE = "This change takes effect only when the service is restarted.";
constexpr std::string_view SHUTDOWN_CHECK =
    "Shut this computer down when the UPS that powers it is about to run out of battery";

// This is the height of one line of regular text at `size`, and it is the floor under every
// measured block in this file.
std::int32_t lh(const window::Build& b, int size) { return text::line_height(b.fonts.regular, size); }

// A wrapping block `width` wide at the column's cursor, at least one line high.
Fl_Box* column_block(const window::Build& b, lay::Column& column, std::string_view s, int size, Fl_Color colour) {
  // measure can return less than one line for a short or empty string. Taking the max keeps the
  // row one line tall: with a measure of 0 and a line height of 17, the row is 17.
  const std::int32_t h = std::max(text::measure(b.fonts.regular, size, s, column.w), lh(b, size));
  return text::block(column.row_of(column.w, h), s, {b.fonts.regular, size, colour});
}

// Unlike column_block, a title has no one-line floor, so its height is exactly what measure
// returns.
std::int32_t title(const window::Build& b, lay::Column& column, std::string_view s) {
  const std::int32_t h = text::measure(b.fonts.regular, 15, s, column.w);
  text::block(column.row_of(column.w, h), s, {b.fonts.regular, 15, paint::TEXT});
  return h;
}

pellmora_chrome::button::Button push_button(const window::Build& b, Rect at, std::string_view label, bool enabled) {
  return pellmora_chrome::button::button(at, label, b.fonts.regular, SURFACE, enabled);
}

// The button is the label's width plus 36 of padding, capped at `cap`. A 40-wide label gives 76; a
// column narrower than that gives the column width.
std::int32_t button_width(const window::Build& b, std::string_view label, std::int32_t cap) {
  return std::min(text::width(b.fonts.regular, pellmora_chrome::button::LABEL_SIZE, label) + 36, cap);
}

// The label's width, plus one and a half toggle heights for the mark, plus 18 of spacing. With th
// 20 and a 50-wide label this is 50 + 30 + 18 = 98.
std::int32_t toggle_width(const window::Build& b, std::string_view label) {
  const std::int32_t th = pellmora_chrome::toggle::height(b.fonts.regular, pellmora_chrome::toggle::LABEL_SIZE);
  return text::width(b.fonts.regular, pellmora_chrome::toggle::LABEL_SIZE, label) + th * 3 / 2 + 18;
}

// Runs `edit` on the draft when there is one.
template <class Edit>
void edit_draft(form::Form& f, Edit&& edit) {
  // With no draft, the edit does nothing, so a handler that fires while the form holds no draft
  // dereferences nothing.
  if (f.draft) edit(*f.draft);
}

// The card is created with height 0 and resized once the inner column's last row is known. It
// holds, in order, the optional note, the radio row and the notice line.
void source_section(const EditorContext& c, lay::Column& column) {
  const auto& b = c.build;
  title(b, column, "Source");
  column.y += 6;
  const std::int32_t top = column.y;
  auto* card = pellmora_chrome::window::card({column.x, top, column.w, 0}, SURFACE);
  const std::int32_t ix = column.x + 18;
  const std::int32_t iw = column.w - 36;
  const std::int32_t th = pellmora_chrome::toggle::height(b.fonts.regular, pellmora_chrome::toggle::LABEL_SIZE);
  // The draft is dereferenced unchecked here: editor() returns before calling this whenever the
  // form has no draft.
  const SourceChoice chosen = b.form->draft->source;

  // What the agent reads when the stored source is none of the choices comes
  // first; the choices follow it.
  lay::Column inner{ix, top + 18, iw};
  // With no status yet, the running source is empty and no override is passed to source_note.
  const std::string running = b.console.status ? b.console.status->source : std::string();
  const std::optional<std::string> held_by = b.console.status ? b.console.status->source_override : std::nullopt;
  if (const auto note = words::source_note(c.view->source, running, held_by)) {
    column_block(b, inner, note->text, 12, note->warning ? paint::WARNING : paint::TEXT_DISABLED);
    inner.y += 6;
  }
  auto row = lay::Row::at(ix, inner.y, iw, th, 18);
  // Only USB and SNMP are offered. A stored source matching neither leaves both radios off,
  // because `chosen` equals no choice.
  for (const auto& [label, choice] : {std::pair{"USB", SourceChoice::Usb}, std::pair{"SNMP", SourceChoice::Snmp}}) {
    auto t = pellmora_chrome::toggle::toggle(row.next(toggle_width(b, label)), label, b.fonts.regular, SURFACE,
                                             pellmora_chrome::toggle::ToggleStyle::Radio, chosen == choice);
    t.set_enabled(c.editable);
    // Choosing a source is the one handler here that sets the rebuild flag. The others leave the
    // page as built and let refresh_editor update the live lines.
    t.on_toggle([form = b.form, rebuild = b.rebuild, choice](bool) {
      edit_draft(*form, [&](rules::Draft& d) { d.source = choice; });
      *rebuild = true;
    });
  }
  // The inner column resumes 6 below the radio row, whose height is th.
  inner.y = row.y + th + 6;
  // While the agent reads another source than the stored one the notice says
  // so, in a longer sentence: the line is as tall as the longer of the two.
  const std::string held = words::source_change_notice(c.view->source, SourceChoice::Snmp, running, held_by);
  // The line is as tall as the largest of three heights: the restart notice, that override
  // sentence, and one line.
  const std::int32_t notice_h = std::max({text::measure(b.fonts.regular, 12, RESTART_NOTICE, iw),
                                          text::measure(b.fonts.regular, 12, held, iw), lh(b, 12)});
  // This is kept in the live lines so that refresh_editor can set its label on each pass without a
  // rebuild.
  b.live.editor.source_notice = text::block(inner.row_of(iw, notice_h), "", {b.fonts.regular, 12, paint::WARNING});
  // The 18 added under the last row matches the 18 of padding above the first.
  card->resize(column.x, top, column.w, inner.y + 18 - top);
  column.y = inner.y + 18;
}

void shutdown_section(const EditorContext& c, lay::Column& column) {
  const auto& b = c.build;
  title(b, column, "Automatic shutdown");
  column.y += 6;
  const std::int32_t top = column.y;
  auto* card = pellmora_chrome::window::card({column.x, top, column.w, 0}, SURFACE);
  const std::int32_t ix = column.x + 18;
  const std::int32_t iw = column.w - 36;
  const std::int32_t th = pellmora_chrome::toggle::height(b.fonts.regular, pellmora_chrome::toggle::LABEL_SIZE);
  // This reference into the draft relies on the same check in editor(). The toggle, pick and
  // fields below take their initial state from it.
  const rules::DraftShutdown& block = b.form->draft->shutdown;
  lay::Column inner{ix, top + 18, iw};

  auto check = pellmora_chrome::toggle::toggle(inner.row_of(iw, th), SHUTDOWN_CHECK, b.fonts.regular, SURFACE,
                                               pellmora_chrome::toggle::ToggleStyle::Check, block.enabled);
  check.set_enabled(c.editable);
  // The check only writes the draft. No rebuild follows.
  check.on_toggle([form = b.form](bool on) { edit_draft(*form, [&](rules::Draft& d) { d.shutdown.enabled = on; }); });

  inner.y += 6;
  text::line(inner.row_of(iw, lh(b, 14)), "UPS that powers this computer", {b.fonts.regular, 12, paint::TEXT_DISABLED});
  // The pick goes by position both ways: two UPSes of one model share a label.
  const auto choices = rules::shutdown_device_options(*c.view, b.console.devices);
  std::vector<std::string> labels;
  for (const auto& choice : choices) labels.push_back(choice.seen ? choice.label : choice.label + " (not seen)");
  // The pick is sized for the choices; the "None" row passed to pick() is extra.
  const std::int32_t pick_h = pellmora_chrome::pick::height(b.fonts.regular, 14, choices.size());
  auto pick = pellmora_chrome::pick::pick({column.x + 36, inner.y, column.w - 54, pick_h}, b.fonts.regular, SURFACE,
                                          "None", labels, std::nullopt);
  // A selected row of 0 is treated below as the "None" row, unless the draft names a non-empty
  // device.
  const std::size_t selected = rules::mains_row_of(choices, block.mains_device_id);
  // A device the draft names that is no longer among the choices leaves every row off.
  const bool shown = selected != 0 || !block.mains_device_id || block.mains_device_id->empty();
  // For example, a draft naming a device that mains_row_of maps to 0, with a non-empty id, gives
  // shown false, so no row is on, not even None.
  for (std::size_t k = 0; k < pick.rows->size(); ++k) (*pick.rows)[k].set_on(shown && k == selected);
  pick.set_enabled(c.editable);
  // The callback reads which row is on and maps that position back to a device through the copy of
  // `choices` captured here. Labels are never compared.
  pick.on_change([form = b.form, rows = pick.rows, choices](const pellmora_chrome::pick::Choice&) {
    // If no row is on, row stays 0 and the draft gets whatever mains_device_at gives for row 0.
    std::size_t row = 0;
    for (std::size_t k = 0; k < rows->size(); ++k) {
      if ((*rows)[k].is_on()) row = k;
    }
    edit_draft(*form, [&](rules::Draft& d) { d.shutdown.mains_device_id = rules::mains_device_at(choices, row); });
  });
  inner.y += pick_h + 6;

  const std::int32_t fh = pellmora_chrome::input::field_height(b.fonts.regular, 14);
  // Each row has a label in a 220-wide column, then a 90-wide field, and advances inner.y by one
  // field height. `member` selects which string of DraftShutdown the field writes.
  auto number_row = [&](std::string_view label, const std::string& value, std::string rules::DraftShutdown::* member) {
    text::line({ix, inner.y, 220, fh}, label, {b.fonts.regular, 12, paint::TEXT_DISABLED});
    auto field = pellmora_chrome::input::field({ix + 220, inner.y, 90, fh}, b.fonts.regular, SURFACE,
                                               pellmora_chrome::input::FieldKind::Text, c.editable, b.console.status);
    field.set_value(value);
    // Every change stores the raw text, even an invalid one such as "9". refresh_editor validates
    // the draft through shutdown_field_error on the next pass.
    field.on_change([form = b.form, member](const std::string& typed) {
      edit_draft(*form, [&](rules::Draft& d) { d.shutdown.*member = typed; });
    });
    inner.y += fh;
  };
  number_row("Countdown (seconds)", block.countdown_s, &rules::DraftShutdown::countdown_s);
  number_row("Cap on minutes running on battery", block.max_on_battery_min, &rules::DraftShutdown::max_on_battery_min);

  inner.y += 6;
  // The error line is sized to the message for CAP_INVALID, with a one-line floor. It is built
  // empty.
  const std::string longest = words::shutdown_error(rules::CAP_INVALID);
  const std::int32_t error_h = std::max(text::measure(b.fonts.regular, 12, longest, iw), lh(b, 12));
  b.live.editor.shutdown_error = text::block(inner.row_of(iw, error_h), "", {b.fonts.regular, 12, paint::WARNING});
  card->resize(column.x, top, column.w, inner.y + 18 - top);
  column.y = inner.y + 18;
}

void save_row(const EditorContext& c, lay::Column& column) {
  const auto& b = c.build;
  auto& live = b.live.editor;
  // The counter is shared between this pass's live lines and the Save callback. refresh_editor
  // rewrites it each pass, so a click uses the latest save result's seq, or 0 before any.
  live.save_seq = std::make_shared<std::uint64_t>(b.console.save_result ? b.console.save_result->seq : 0);
  const std::int32_t bh = lh(b, pellmora_chrome::button::LABEL_SIZE) + 18;
  // Save is always built disabled. refresh_editor enables it when can_save allows.
  auto save = push_button(b, {column.x, column.y, button_width(b, "Save", column.w), bh}, "Save", false);
  save.set_callback([form = b.form, outbox = b.outbox, view = c.view, seq = live.save_seq] {
    // A request goes to the outbox only when send_save returns one.
    if (auto request = form->send_save(*seq, *view)) send(*outbox, std::move(*request));
  });
  live.save = save;
  column.y += bh + 6;
  // The line is at least one line tall and tall enough for SAVING. Longer notes are grown to in
  // refresh_editor.
  const std::int32_t h = std::max(text::measure(b.fonts.regular, 12, SAVING, column.w), lh(b, 12));
  live.save_status = text::block(column.row_of(column.w, h), "", {b.fonts.regular, 12, paint::TEXT_DISABLED});
}

}  // namespace

void editor(const window::Build& b, lay::Column& column) {
  // Only the Connected alternative of the link carries the privilege flag.
  const auto* live = std::get_if<state::Connected>(&b.console.link);
  const bool connected = live != nullptr;
  const bool editable = connected && live->privileged;
  // Both banners fall through rather than return, so the rest of the page, including the last
  // view, is still built under them.
  if (!connected) {
    column_block(b, column, NOT_ANSWERING, 14, paint::WARNING);
    column.y += 6;
  } else if (!editable) {
    column_block(b, column, NOT_PRIVILEGED, 14, paint::TEXT_DISABLED);
    column.y += 6;
  }
  // Without a view, the page shows only the state of the read and returns before any section is
  // built.
  if (!b.console.view) {
    const auto reason = b.form->no_view(b.console);
    if (const auto* failed = std::get_if<form::Failed>(&reason); failed != nullptr && failed->refused) {
      // Trying again cannot help: say who may.
      column_block(b, column, READ_REFUSED, 14, paint::WARNING);
    } else if (failed != nullptr) {
      column_block(b, column, failed->text, 14, paint::WARNING);
      column.y += 6;
      const std::int32_t bh = lh(b, pellmora_chrome::button::LABEL_SIZE) + 18;
      // Reading needs no administrator rights: only a live link.
      auto again = push_button(b, column.row_of(button_width(b, "Try again", column.w), bh), "Try again", connected);
      // A click queues a fresh read request. The page is built again from whatever it answers.
      again.set_callback([outbox = b.outbox] { send(*outbox, form::read_request()); });
    } else {
      column_block(b, column, READING, 14, paint::TEXT_DISABLED);
    }
    return;
  }
  // A view with no draft builds nothing beyond the banners.
  if (!b.form->draft) return;
  // The view is copied into a shared pointer so that the handlers built below can capture it and
  // read it after this function returns.
  const EditorContext context{b, std::make_shared<const pellmora_ipc::config::ConfigView>(*b.console.view), editable};
  source_section(context, column);
  // 18 separates each section from the next.
  column.y += 18;
  targets_section(context, column);
  column.y += 18;
  shutdown_section(context, column);
  column.y += 18;
  save_row(context, column);
}

// Runs on passes that do not rebuild. Each live pointer is checked first, because a page built
// without a view or draft leaves those pointers unset.
void refresh_editor(window::EditorLive& live, const state::Console& console, const form::Form& f) {
  const auto* link = std::get_if<state::Connected>(&console.link);
  const bool connected = link != nullptr;
  const bool privileged = connected && link->privileged;
  // This keeps the Save callback's sequence in step with the latest save result.
  if (live.save_seq) *live.save_seq = console.save_result ? console.save_result->seq : 0;
  if (live.save) {
    const bool enabled = console.view && f.can_save(*console.view, connected, privileged);
    // The enabled state is set only when it differs, so unchanged passes touch nothing.
    if (live.save->state->enabled != enabled) live.save->set_enabled(enabled);
  }
  if (live.save_status != nullptr) {
    // A refusal from the agent can be longer than the line was built for.
    const std::string note = f.saving ? std::string(SAVING) : f.save_note.value_or("");
    // Growth is added up in live.grown.
    live.grown += grow_to_text(live.save_status, note);
    set_label(live.save_status, note);
  }
  if (live.source_notice != nullptr) {
    // The notice has text only while the draft's source differs from the stored one; otherwise it
    // is emptied.
    const bool changed = console.view && f.draft && f.draft->source != console.view->source;
    const std::string_view running = console.status ? std::string_view(console.status->source) : std::string_view();
    const std::optional<std::string> held_by = console.status ? console.status->source_override : std::nullopt;
    set_label(live.source_notice,
              changed ? words::source_change_notice(console.view->source, f.draft->source, running, held_by) : "");
  }
  if (live.shutdown_error != nullptr) {
    // With no draft the code counts as SHUTDOWN_OK, which empties the line.
    const std::uint8_t code = f.draft ? rules::shutdown_field_error(*f.draft) : rules::SHUTDOWN_OK;
    set_label(live.shutdown_error, code == rules::SHUTDOWN_OK ? std::string() : words::shutdown_error(code));
  }
  refresh_target_rows(live, console, f);
}

}  // namespace pellmora_settings::page
