// The Status tab: built whole from the console whenever its key changes; it
// has no live widgets. Its buttons only record what the user asked for: a
// command in the outbox, a battery test in the pending confirmation, the
// enrolment dialog in the open-enrolment flag.
#include <FL/Fl_Widget.H>

#include <algorithm>
#include <string>
#include <variant>

#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/window.hpp>
#include <pellmora_ipc/form.hpp>
#include <pellmora_settings/page.hpp>
#include <pellmora_settings/words.hpp>
#include <pellmora_theme/theme.hpp>

namespace pellmora_settings::page {

namespace {

namespace text = pellmora_chrome::text;
namespace paint = pellmora_chrome::paint;
using pellmora_chrome::Rect;
using pellmora_chrome::TextStyle;
using pellmora_ipc::client::ClientRequest;

using window::SURFACE;
// Colours for a reading on mains and for flags that match none of the masks.
constexpr Fl_Color ON_MAINS = paint::rgb(0x46C08A);
constexpr Fl_Color UNKNOWN_STATE = paint::rgb(0x7A8696);

constexpr std::uint32_t ALARM_MASK = 0x3C8;  // fault, output off, bypass, overload, replace battery
constexpr std::uint32_t BATTERY_MASK = 0x6;  // on battery, battery low
// Checked last in status_colour, so it colours only a reading with no alarm or battery bit.
constexpr std::uint32_t MAINS_BIT = 0x1;

// Line heights of the regular font at sizes 12, 13 and 14, as measured by metrics_of.
struct Metrics {
  std::int32_t lh12;
  std::int32_t lh13;
  std::int32_t lh14;
};

Metrics metrics_of(const pellmora_chrome::font::Fonts& fonts) {
  return {text::line_height(fonts.regular, 12), text::line_height(fonts.regular, 13),
          text::line_height(fonts.regular, 14)};
}

// A wrapped text at (x, y) w wide, at least one line high; answers its height.
std::int32_t wrapped(std::int32_t x, std::int32_t y, std::int32_t w, std::string_view words, const TextStyle& style) {
  // The max keeps an empty or short text one full line high, so a caller's cursor always moves
  // down by at least a line.
  const std::int32_t h =
      std::max(text::measure(style.font, style.size, words, w), text::line_height(style.font, style.size));
  text::block({x, y, w, h}, words, style);
  return h;
}

// False while Connecting or Down: command and connect buttons are enabled only on a live
// privileged link.
bool live_and_privileged(const state::Link& link) {
  const auto* live = std::get_if<state::Connected>(&link);
  return live != nullptr && live->privileged;
}

// Also false on a non-live link, so the administrator-rights hints appear only while the link is
// up.
bool live_unprivileged(const state::Link& link) {
  const auto* live = std::get_if<state::Connected>(&link);
  return live != nullptr && !live->privileged;
}

// The order sets precedence: any alarm bit wins over the battery bits, which win over mains. For
// example, flags 0x3 carry the mains bit and a battery bit, and give WARNING.
Fl_Color status_colour(std::uint32_t flags) {
  if ((flags & ALARM_MASK) != 0) return paint::ALERT;
  if ((flags & BATTERY_MASK) != 0) return paint::WARNING;
  if ((flags & MAINS_BIT) != 0) return ON_MAINS;
  return UNKNOWN_STATE;
}

std::int32_t button_width(const window::Build& b, std::string_view label) {
  // The label's width at the button label size, plus 36.
  return text::width(b.fonts.regular, pellmora_chrome::button::LABEL_SIZE, label) + 36;
}

std::int32_t banner(const window::Build& b, std::int32_t x, std::int32_t y, std::int32_t w) {
  const auto& link = b.console.link;
  // An open link to an agent whose requests run out of time shows what it
  // said before as last known, like a lost one.
  if (words::status_current(b.console)) return y;
  const auto* down = std::get_if<state::Down>(&link);
  const bool refused = down != nullptr && down->cls == pellmora_ipc::client::DisconnectClass::AccessRefused;
  // Values are "last known" only once the agent has said something.
  const bool known = b.console.status.has_value() || !b.console.devices.empty();
  // An agent that has said nothing and did not refuse gets the plain not-answering headline; once
  // a status or any device is known, the headline says the values are last known.
  std::string_view headline = words::NOT_ANSWERING;
  if (known) {
    headline = refused ? "Connection refused \u2014 last known values"
                       : "The UPS service is not answering \u2014 last known values";
  } else if (refused) {
    headline = "Connection refused.";
  }
  y += wrapped(x, y, w, headline, {b.fonts.regular, 14, paint::WARNING});
  // The detail lines split on the link: a Down link gets its disconnect text, a live but silent
  // one gets OPEN_BUT_SILENT, and only a NotRunning disconnect adds the instructions for starting
  // the service.
  if (down != nullptr)
    y += wrapped(x, y, w, words::disconnect_text(*down), {b.fonts.regular, 12, paint::TEXT_DISABLED});
  if (down == nullptr && b.console.not_answering)
    y += wrapped(x, y, w, words::OPEN_BUT_SILENT, {b.fonts.regular, 12, paint::TEXT_DISABLED});
  if (down != nullptr && down->cls == pellmora_ipc::client::DisconnectClass::NotRunning)
    y += wrapped(x, y, w, words::HOW_TO_START, {b.fonts.regular, 12, paint::TEXT_DISABLED});
  return y + 6;
}

std::int32_t protection_line(const window::Build& b, std::int32_t x, std::int32_t y, std::int32_t w) {
  const auto& status = b.console.status;
  // No line without a shutdown block; with one, protection_of yields On or Off, never Unknown, so
  // the else branch below means off.
  if (!status || !status->shutdown) return y;
  const auto protection = state::protection_of(status);
  std::int32_t h = 0;
  if (const auto* on = std::get_if<state::Protection::On>(&protection.kind)) {
    // device_label falls back to the uid when the mains UPS is not in the device list.
    h = wrapped(x, y, w, words::protection_on(b.console.device_label(on->device_uid)),
                {b.fonts.regular, 14, paint::TEXT_DISABLED});
  } else {
    h = wrapped(x, y, w, "Automatic shutdown: off. This computer will not be shut down when the power fails.",
                {b.fonts.regular, 14, paint::WARNING});
  }
  return y + h + 6;
}

std::int32_t invitation(const window::Build& b, std::int32_t x, std::int32_t y, std::int32_t w) {
  // The card shows only when enrollment_section reports NotEnrolled; any other section leaves y
  // unchanged.
  if (!std::holds_alternative<pellmora_ipc::form::NotEnrolled>(
          pellmora_ipc::form::enrollment_section(b.console.status))) {
    return y;
  }
  const Metrics m = metrics_of(b.fonts);
  // The card is created with height 0 and resized once the content's bottom is known; device_card
  // uses the same pattern.
  auto* card = pellmora_chrome::window::card({x, y, w, 0}, SURFACE);
  const std::int32_t ix = x + 18;
  const std::int32_t iw = w - 36;
  const std::int32_t h =
      wrapped(ix, y + 18, iw, "This agent is not connected to a cloud.", {b.fonts.regular, 14, paint::WARNING});
  const std::string_view label = "Connect to the cloud";
  // The button is never wider than the card's inner width.
  const Rect at{ix, y + h + 24, std::min(iw, button_width(b, label)), m.lh13 + 18};
  auto connect =
      pellmora_chrome::button::button(at, label, b.fonts.regular, SURFACE, live_and_privileged(b.console.link));
  // The handler only raises the flag through the captured handle; it runs after this build has
  // returned, so it does not capture b.
  connect.set_callback([flag = b.open_enrolment] { *flag = true; });
  std::int32_t bottom = at.y + at.h;
  if (live_unprivileged(b.console.link)) {
    bottom += 6 + wrapped(ix, bottom + 6, iw, "Administrator rights are needed to connect the agent.",
                          {b.fonts.regular, 12, paint::TEXT_DISABLED});
  }
  // The card ends 18 below its last content, and the next section starts a further 18 below the
  // card.
  card->resize(x, y, w, bottom + 18 - y);
  return bottom + 18 + 18;
}

void command_button(const window::Build& b, Rect at, const std::string& uid, std::uint8_t code) {
  auto button = pellmora_chrome::button::button(at, words::command_name(code), b.fonts.regular, SURFACE,
                                                live_and_privileged(b.console.link));
  if (code == 4 || code == 5) {
    // A battery test moves the load onto the battery: it waits for the
    // user's confirmation, and a second press replaces the first.
    button.set_callback([pending = b.pending, uid, code] { *pending = window::Confirmation{uid, code}; });
  } else {
    // Every other code is sent to the outbox as soon as the button is pressed.
    button.set_callback(
        [outbox = b.outbox, uid, code] { send(*outbox, ClientRequest{ClientRequest::SendCommand{uid, code}}); });
  }
}

std::int32_t devices(const window::Build& b, std::int32_t x, std::int32_t y, std::int32_t w, std::uint64_t now) {
  const auto& c = b.console;
  if (c.devices.empty()) {
    // Said only of an agent that has spoken: without one, the banner says all.
    if (!std::holds_alternative<state::Connected>(c.link) && !c.status) return y;
    y += wrapped(x, y, w, "The agent is not seeing any UPS.", {b.fonts.regular, 14, paint::TEXT_SECONDARY});
    if (c.status && c.status->source_unavailable) {
      // The source-unavailable text adds a 6-pixel gap above and below itself.
      y += 6 + wrapped(x, y + 6, w, *c.status->source_unavailable, {b.fonts.regular, 12, paint::WARNING}) + 6;
    }
    return y;
  }
  // Cards are laid in rows of `columns`; each row advances y by its tallest card plus 18. For
  // example, 5 devices in 2 columns make rows starting at indices 0, 2 and 4, and the last row has
  // one card.
  const std::uint32_t columns = pellmora_theme::card_columns(static_cast<float>(w));
  const auto cw = static_cast<std::int32_t>(pellmora_theme::card_width(static_cast<float>(w), columns));
  for (std::size_t first = 0; first < c.devices.size(); first += columns) {
    std::int32_t tallest = 0;
    const std::size_t end = std::min(c.devices.size(), first + columns);
    for (std::size_t i = first; i < end; ++i) {
      const auto column = static_cast<std::int32_t>(i - first);
      // Each column is offset by the card width plus the 18-pixel gap.
      tallest = std::max(tallest, device_card(b, c.devices[i], x + column * (cw + 18), y, cw, now));
    }
    y += tallest + 18;
  }
  return y;
}

}  // namespace

std::int32_t device_card(const window::Build& b, const pellmora_ipc::payload::DeviceView& device, std::int32_t cx,
                         std::int32_t t, std::int32_t cw, std::uint64_t now) {
  const Metrics m = metrics_of(b.fonts);
  const std::int32_t ix = cx + 18;
  const std::int32_t iw = cw - 36;
  const std::int32_t half = iw / 2;
  // The value column takes what is left after the label half, and never less than 1 pixel.
  const std::int32_t rw = std::max(1, iw - half);
  auto* card = pellmora_chrome::window::card({cx, t, cw, 0}, SURFACE);

  const std::string title = b.console.device_label(device.device_uid);
  const std::int32_t ht = text::measure(b.fonts.bold, 15, title, iw);
  text::block({ix, t + 18, iw, ht}, title, {b.fonts.bold, 15, paint::TEXT});

  if (!device.state) {
    const std::int32_t hn =
        wrapped(ix, t + 18 + ht + 6, iw, "No reading received.", {b.fonts.regular, 14, paint::TEXT_DISABLED});
    // The height of a card without a reading is its title and note plus 42: 18 above, 6 between
    // them and 18 below.
    const std::int32_t height = ht + hn + 42;
    card->resize(cx, t, cw, height);
    return height;
  }
  const auto& s = *device.state;
  // Without a status the tick interval passed to status_line is 0.
  const std::uint64_t interval = b.console.status ? b.console.status->tick_interval_s : 0;
  const std::string status = words::status_line(s, interval, static_cast<std::int64_t>(now));
  const std::int32_t hs = text::measure(b.fonts.regular, 14, status, iw);
  text::block({ix, t + 18 + ht + 6, iw, hs}, status, {b.fonts.regular, 14, status_colour(s.status_flags)});

  const std::pair<std::string_view, std::string> readings[] = {
      {"Battery charge", words::pct(s.battery_charge)},
      {"Estimated runtime", words::runtime_human(s.battery_runtime_s)},
      {"Load", words::pct(s.load_pct)},
      {"Input voltage", words::volts(s.input_voltage)},
      {"Output voltage", words::volts(s.output_voltage)},
      {"Temperature", words::celsius(s.temperature)},
  };
  // Readings start 6 below the status line, one line of the 14-point font each.
  std::int32_t row = t + 18 + ht + 6 + hs + 6;
  for (const auto& [label, value] : readings) {
    text::line({ix, row, half, m.lh14}, label, {b.fonts.regular, 12, paint::TEXT_DISABLED});
    text::line({ix + half, row, rw, m.lh14}, value, {b.fonts.bold, 14, paint::TEXT});
    row += m.lh14;
  }
  std::int32_t running = row;

  const auto codes = words::buttons_for(device.capabilities);
  if (!codes.empty()) {
    auto flow = lay::Row::at(ix, row + 6, iw, m.lh13 + 18, 6);
    for (const auto code : codes)
      command_button(b, flow.next(button_width(b, words::command_name(code))), device.device_uid, code);
    // Each button row takes lh13 + 18 plus a 6-pixel gap; flow.breaks counts wraps, so two breaks
    // mean three rows.
    running = row + (flow.breaks + 1) * (m.lh13 + 24);
    if (live_unprivileged(b.console.link)) {
      running += 6 + wrapped(ix, running + 6, iw, "Administrator rights are needed to send commands.",
                             {b.fonts.regular, 12, paint::TEXT_DISABLED});
    }
  }

  const auto& outcome = b.console.command;
  // The outcome shows only on its own device's card, and only inside the window that
  // command_outcome_visible allows.
  if (outcome && outcome->device_uid == device.device_uid && state::command_outcome_visible(*outcome, now)) {
    const std::string said = outcome->success ? words::command_succeeded(outcome->code)
                                              : words::command_failed(outcome->code, outcome->text);
    const Fl_Color colour = outcome->success ? paint::TEXT_DISABLED : paint::WARNING;
    running += 6 + wrapped(ix, running + 6, iw, said, {b.fonts.regular, 12, colour});
  }
  // The returned height includes the 18-pixel bottom padding, which devices uses to find each
  // row's tallest card.
  const std::int32_t height = running + 18 - t;
  card->resize(cx, t, cw, height);
  return height;
}

std::int32_t status(const window::Build& build, std::int32_t x, std::int32_t y, std::int32_t w, std::uint64_t now) {
  // The sections stack in order; each returns the y below itself, or y unchanged when it draws
  // nothing.
  y = banner(build, x, y, w);
  y = protection_line(build, x, y, w);
  y = invitation(build, x, y, w);
  y = devices(build, x, y, w, now);
  return y + 18;
}

}  // namespace pellmora_settings::page
