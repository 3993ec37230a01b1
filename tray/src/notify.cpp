#include "notify.hpp"

#include <fmt/format.h>

#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora/unicode.hpp>

namespace pellmora_tray::notify {

namespace {

struct Message {
  std::uint8_t type;
  std::string_view title;
  std::string_view text;  // "{}" is the label
  bool critical;
};

constexpr Message MESSAGES[] = {
    {1, "On battery", "{} switched to battery power.", true},
    {2, "Back on mains", "{} is back on mains power.", false},
    {3, "Battery low", "The battery in {} is running out.", true},
    {4, "Fault", "{} reported a fault.", true},
    {5, "Replace the battery", "The battery in {} needs replacing.", false},
    {7, "Not answering", "Lost communication with {}.", true},
    {8, "Answering again", "Communication with {} is back.", false},
};
}  // namespace

std::optional<Alert> message_for(std::uint8_t event_type, std::string_view label) {
  for (const auto& m : MESSAGES) {
    if (m.type != event_type) continue;
    return Alert{std::string(m.title), fmt::format(fmt::runtime(m.text), label), m.critical};
  }
  return std::nullopt;
}

void Desktop::raise(tray::Icon* icon, const Alert& alert) const {
  if (icon == nullptr) {
    pellmora::log::warn(LOG_TARGET, "no notification-area icon, so this notification cannot be shown",
                        {{"title", alert.title}});
    return;
  }
  icon->balloon(alert.title, alert.text, alert.critical);
}

std::string cut_utf16(std::string_view text, std::size_t units) {
  std::string out;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0xFFFD;
    const auto bad = pellmora::unicode::first_invalid_utf8(text.substr(pos));
    if (bad && *bad == 0) {
      ++pos;  // one bad byte becomes one replacement character
    } else {
      c = pellmora::unicode::decode_next(text, pos);
    }
    const std::size_t need = c > 0xFFFF ? 2 : 1;
    if (used + need > units) break;
    used += need;
    pellmora::unicode::append_utf8(out, c);
  }
  return out;
}

std::string tooltip_text(std::string_view product_name, std::optional<std::int64_t> stale_age, bool connected) {
  std::string out(product_name);
  if (!connected) return out + " \u2014 the UPS service is not answering";
  if (!stale_age) return out;
  const std::int64_t s = *stale_age;
  if (s < 60) return out + fmt::format(" \u2014 last reading {} s ago", s);
  if (s < 3600) return out + fmt::format(" \u2014 last reading {} min ago", s / 60);
  return out + fmt::format(" \u2014 last reading {} h ago", s / 3600);
}

std::string menu_label(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&' || c == '@') out += c;
    out += c;
  }
  return out;
}

std::string markup_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace pellmora_tray::notify
