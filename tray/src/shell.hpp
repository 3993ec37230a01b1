// The GUI side of the tray: keeps the icon's product name and glyph and the
// countdown window in step with the resident, and turns the countdown's
// answers into requests for the agent. GUI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "icon.hpp"
#include "notifier.hpp"
#include "notify.hpp"
#include <pellmora_chrome/countdown.hpp>
#include <pellmora_chrome/font.hpp>
#include <pellmora_ipc/client.hpp>
#include "state.hpp"

namespace pellmora_tray::app {

// Which notice a countdown window was built for.
struct Built {
  std::uint64_t episode = 0;
  std::int64_t deadline_ts = 0;
  bool can_defer = false;
  bool operator==(const Built&) const = default;
};

class Shell {
 public:
  // The real shell: the XEmbed icon (or none, with a warning) and the fonts
  // of the widget kit.
  static Shell create(std::string product_name, std::shared_ptr<notify::Notifier> notifier);
  Shell(std::string product_name, std::unique_ptr<tray::Icon> icon, pellmora_chrome::font::Fonts fonts);

  void notify(const state::Alert& alert);
  std::vector<pellmora_ipc::client::ClientRequest> sync(state::Resident& resident, std::int64_t now);

  tray::Icon* icon() { return icon_.get(); }
  // The open countdown window, if any.
  pellmora_chrome::countdown::CountdownWindow* countdown() { return countdown_ ? &countdown_->second : nullptr; }

 private:
  void close_countdown();

  std::string product_name_;
  std::string tooltip_;
  std::unique_ptr<tray::Icon> icon_;
  notify::Desktop desktop_;
  std::optional<std::pair<Built, pellmora_chrome::countdown::CountdownWindow>> countdown_;
  pellmora_chrome::font::Fonts fonts_;
  tray::Health health_ = tray::Health::Unknown;
};

}  // namespace pellmora_tray::app
