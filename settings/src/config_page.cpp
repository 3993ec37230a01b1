// The Configuration tab: the header that names the cloud, the editor's place,
// and the Diagnostics card, whose values and recent events are refreshed in
// place on every pass while the tab is shown.
#include <FL/Fl_Box.H>
#include <FL/Fl_Widget.H>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <pellmora/version.hpp>
#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/window.hpp>
#include <pellmora_ipc/form.hpp>
#include <pellmora_settings/page.hpp>
#include <pellmora_settings/words.hpp>

namespace pellmora_settings::page {

namespace {

namespace text = pellmora_chrome::text;
namespace paint = pellmora_chrome::paint;
using pellmora_chrome::TextStyle;
using pellmora_ipc::client::ClientRequest;

using window::SURFACE;
constexpr Fl_Color AGENT_LINE = paint::rgb(0x475160);
constexpr std::size_t EVENT_LINES = 12;

constexpr std::string_view STATUS_ROWS[] = {
    "Agent identifier", "Enrolment", "Cloud URL",        "Cloud reachable", "Last successful upload",
    "Items queued",     "Source",    "Reading interval", "Agent version",   "Window version",
};

std::int32_t header(const window::Build& b, std::int32_t x, std::int32_t y, std::int32_t w) {
  const auto section = pellmora_ipc::form::enrollment_section(b.console.status);
  const auto* enrolled = std::get_if<pellmora_ipc::form::Enrolled>(&section);
  if (enrolled == nullptr) return y;
  auto* card = pellmora_chrome::window::card({x, y, w, 0}, SURFACE);
  const std::int32_t ix = x + 18;
  const std::int32_t iw = w - 36;
  const std::string with = words::enrolled_with(enrolled->host);
  const std::int32_t h = text::measure(b.fonts.bold, 14, with, iw);
  text::block({ix, y + 18, iw, h}, with, {b.fonts.bold, 14, paint::TEXT});
  std::int32_t bottom = y + 18 + h;
  // Whether the cloud answers changes without a rebuild: the line is live,
  // as tall as the longest of its sentences.
  const std::int32_t hc =
      std::max({text::measure(b.fonts.regular, 12, words::cloud_answering(true), iw),
                text::measure(b.fonts.regular, 12, words::cloud_answering(false), iw),
                text::measure(b.fonts.regular, 12, words::CLOUD_UNKNOWN, iw), text::line_height(b.fonts.regular, 12)});
  b.live.cloud = text::value({ix, bottom, iw, hc}, "", {b.fonts.regular, 12, paint::TEXT_SECONDARY});
  bottom += hc;
  if (enrolled->agent_id) {
    const std::string agent = words::agent_id(*enrolled->agent_id);
    const std::int32_t ha =
        std::max(text::measure(b.fonts.regular, 12, agent, iw), text::line_height(b.fonts.regular, 12));
    text::block({ix, bottom, iw, ha}, agent, {b.fonts.regular, 12, AGENT_LINE});
    bottom += ha;
  }
  card->resize(x, y, w, bottom + 18 - y);
  return bottom + 18 + 18;
}

std::vector<std::string> diagnostic_texts(const state::Console& c, std::uint64_t now) {
  std::vector<std::string> texts;
  texts.push_back(words::connection_summary(c));
  const auto* down = std::get_if<state::Down>(&c.link);
  texts.push_back(down != nullptr ? down->text : std::string());
  texts.push_back(c.request_error.value_or(std::string()));
  if (!c.status) return texts;
  const auto& s = *c.status;
  texts.push_back(s.agent_id.value_or(std::string(words::MISSING)));
  texts.emplace_back(s.enrolled ? "Enrolled" : "Not enrolled");
  texts.push_back(s.cloud_url);
  // What the agent said of the cloud before it stopped answering is not news.
  texts.emplace_back(words::cloud_reachable(c));
  texts.push_back(words::since(s.last_ship_ts, static_cast<std::int64_t>(now)));
  texts.push_back(fmt::format("{}", s.buffer_depth));
  texts.push_back(words::source_value(s));
  texts.push_back(fmt::format("{} s", s.tick_interval_s));
  texts.push_back(s.agent_version);
  texts.emplace_back(pellmora::BUILD_VERSION);
  texts.push_back(s.source_unavailable.value_or(std::string()));
  return texts;
}

std::vector<std::string> event_texts(const state::Console& c, std::uint64_t now) {
  if (c.events.empty()) return {"No event recorded."};
  std::vector<std::string> lines;
  for (auto it = c.events.rbegin(); it != c.events.rend() && lines.size() < EVENT_LINES; ++it) {
    lines.push_back(words::event_line(*it, c, static_cast<std::int64_t>(now)));
  }
  return lines;
}

}  // namespace

std::int32_t diagnostics(const window::Build& b, std::int32_t x, std::int32_t y, std::int32_t w) {
  const std::int32_t lh12 = text::line_height(b.fonts.regular, 12);
  const std::int32_t lh13 = text::line_height(b.fonts.regular, 13);
  const std::int32_t lh14 = text::line_height(b.fonts.regular, 14);
  auto* card = pellmora_chrome::window::card({x, y, w, 0}, SURFACE);
  const std::int32_t ix = x + 18;
  const std::int32_t iw = w - 36;
  lay::Column column{ix, y + 18, iw};
  auto& live = b.live;

  // The link's state and its detail change the page's key, so the texts
  // known now are the ones these frames are built for: they get the lines
  // they need. A later, longer text wraps inside them.
  // A value frame grows to the lines the text known now needs.
  const auto grow = [&](Fl_Widget* value, std::string_view now_shown) {
    const std::int32_t needed = text::measure(b.fonts.bold, 14, now_shown, value->w());
    if (needed > value->h()) {
      column.y += needed - value->h();
      value->size(value->w(), needed);
    }
    return value;
  };
  live.diagnostics.push_back(grow(row_pair(b, column, "Connection"), words::connection_summary(b.console)));
  const auto* down = std::get_if<state::Down>(&b.console.link);
  const std::int32_t detail_h =
      std::max(lh12, down != nullptr ? text::measure(b.fonts.regular, 12, down->text, iw) : 0);
  live.diagnostics.push_back(text::value(column.row_of(iw, detail_h), "", {b.fonts.regular, 12, paint::TEXT_DISABLED}));

  const std::string_view refresh_label = "Refresh";
  const std::int32_t bw =
      std::min(iw, text::width(b.fonts.regular, pellmora_chrome::button::LABEL_SIZE, refresh_label) + 36);
  auto refresh = pellmora_chrome::button::button({ix, column.y + 6, bw, lh13 + 18}, refresh_label, b.fonts.regular,
                                                 SURFACE, std::holds_alternative<state::Connected>(b.console.link));
  refresh.set_callback([outbox = b.outbox] { send(*outbox, ClientRequest{ClientRequest::Refresh{}}); });
  column.y += 6 + lh13 + 18 + 6;

  live.diagnostics.push_back(text::value(column.row_of(iw, lh12), "", {b.fonts.regular, 12, paint::WARNING}));
  column.y += 6;

  if (!b.console.status) {
    const std::string_view none = "No diagnostics received from the agent.";
    const std::int32_t h = std::max(text::measure(b.fonts.regular, 14, none, iw), lh14);
    text::block(column.row_of(iw, h), none, {b.fonts.regular, 14, paint::TEXT_DISABLED});
  } else {
    for (const auto label : STATUS_ROWS) {
      // The source is a sentence of the agent's while no UPS is configured.
      Fl_Widget* value = row_pair(b, column, label);
      if (label == "Source") grow(value, words::source_value(*b.console.status));
      live.diagnostics.push_back(value);
    }
    column.y += 6;
    // The agent's sentence on a source it cannot read names the command that
    // fixes it at its end: the line is as tall as the whole sentence.
    const std::int32_t unavailable_h =
        std::max(lh12, text::measure(b.fonts.regular, 12, b.console.status->source_unavailable.value_or(""), iw));
    live.diagnostics.push_back(
        text::value(column.row_of(iw, unavailable_h), "", {b.fonts.regular, 12, paint::WARNING}));
    column.y += 18;
    const std::string_view heading = "Recent events";
    const TextStyle heading_style{b.fonts.bold, 14, paint::TEXT};
    text::block(column.row_of(iw, text::measure(b.fonts.bold, 14, heading, iw)), heading, heading_style);
    column.y += 6;
    for (std::size_t i = 0; i < EVENT_LINES; ++i) {
      live.events.push_back(text::value(column.row_of(iw, lh12), "", {b.fonts.regular, 12, paint::TEXT_DISABLED}));
    }
  }
  const std::int32_t bottom = column.y + 18;
  card->resize(x, y, w, bottom - y);
  return bottom + 18;
}

std::int32_t config(const window::Build& build, std::int32_t x, std::int32_t y, std::int32_t w) {
  y = header(build, x, y, w);
  // The editor only while the agent reports that it is enrolled; before a
  // status arrives, or while not enrolled, the tab shows only the Diagnostics.
  if (build.console.status && build.console.status->enrolled) {
    lay::Column column{x, y, w};
    editor(build, column);
    y = column.y + 18;
  }
  const std::string_view title = "Diagnostics";
  const std::int32_t h = text::measure(build.fonts.regular, 15, title, w);
  text::block({x, y, w, h}, title, {build.fonts.regular, 15, paint::TEXT});
  return diagnostics(build, x, y + h + 6, w);
}

void refresh(window::Live& live, const state::Console& console, bool config_tab, std::uint64_t now,
             const std::optional<std::string>& request_notice) {
  if (!config_tab) return;
  if (live.cloud != nullptr && console.status) {
    // The status kept from before the link went down, or from before the
    // agent stopped answering, tells nothing of the cloud now.
    const bool live_link = words::status_current(console);
    const bool reachable = console.status->cloud_reachable;
    const Fl_Color colour = !live_link || reachable ? paint::TEXT_SECONDARY : paint::WARNING;
    if (live.cloud->labelcolor() != colour) {
      live.cloud->labelcolor(colour);
      live.cloud->redraw_label();
    }
    set_label(live.cloud, live_link ? words::cloud_answering(reachable) : words::CLOUD_UNKNOWN);
  }
  auto texts = diagnostic_texts(console, now);
  // The enrolment's own failure is said with its label; a failure of
  // another request after it takes the line.
  const bool own = !console.request_error || console.request_error_kind == pellmora_ipc::client::RequestKind::Enroll;
  if (own && request_notice) texts[2] = *request_notice;
  for (std::size_t i = 0; i < std::min(texts.size(), live.diagnostics.size()); ++i)
    set_label(live.diagnostics[i], texts[i]);
  const auto lines = event_texts(console, now);
  for (std::size_t i = 0; i < live.events.size(); ++i)
    set_label(live.events[i], i < lines.size() ? lines[i] : std::string());
}

}  // namespace pellmora_settings::page
