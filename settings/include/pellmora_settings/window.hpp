// The settings program's main window: the branded frame, the two tabs, the
// scroll area that holds the page of the selected tab and its scrollbar.
// Once per loop pass Shell::sync brings it in line with the console: it
// follows the brand, builds the visible page again when its key changed,
// refreshes the page's live values and hands back the requests the pages
// queued. Everything here runs on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/font.hpp>
#include <pellmora_chrome/scrollbar.hpp>
#include <pellmora_chrome/tabs.hpp>
#include <pellmora_chrome/window.hpp>
#include <pellmora_ipc/client.hpp>
#include "form.hpp"
#include "state.hpp"

class Fl_Scroll;
class Fl_Widget;

namespace pellmora_settings::window {

// Every card and control of the settings window sits on the kit's neutral surface.
inline constexpr auto SURFACE = pellmora_chrome::paint::Surface::Neutral;

enum class Tab : std::uint8_t { Status = 0, Configuration = 1 };

inline constexpr std::int32_t WIDTH = 760;
// The content's height below the title bar where the work area has room;
// a smaller work area takes less (Shell::open).
inline constexpr std::int32_t CONTENT_HEIGHT = 620;
inline constexpr std::int32_t PAGE_X = 18;
inline constexpr std::int32_t PAGE_WIDTH = 706;

// A battery test that waits for the user's confirmation.
struct Confirmation {
  std::string device_uid;
  std::uint8_t code = 0;
  bool operator==(const Confirmation&) const = default;
};

using Requests = std::vector<pellmora_ipc::client::ClientRequest>;

// The configuration editor's widgets that every pass updates in place.
struct EditorLive {
  // One SNMP target row: its status line, its Test button, and the cell the
  // refresh keeps equal to Console::probe_seq_now for the button's handler.
  struct Row {
    Fl_Widget* status = nullptr;
    pellmora_chrome::button::Button test;
    std::shared_ptr<std::uint64_t> probe_seq;
  };
  Fl_Widget* source_notice = nullptr;
  Fl_Widget* shutdown_error = nullptr;
  std::optional<pellmora_chrome::button::Button> save;
  // The sequence number of the Console's save result, for Save's handler.
  std::shared_ptr<std::uint64_t> save_seq;
  Fl_Widget* save_status = nullptr;
  std::vector<Row> rows;
  // How much the page grew in place since the shell last looked.
  std::int32_t grown = 0;
};

// The widgets of the current page that every pass updates in place. Emptied
// before every build; the builders fill it.
struct Live {
  // The Configuration header's line on whether the cloud answers; none
  // while the agent is not enrolled.
  Fl_Widget* cloud = nullptr;
  // The Diagnostics card's value frames, in the order page::refresh fills them.
  std::vector<Fl_Widget*> diagnostics;
  // Its recent-event lines, newest first.
  std::vector<Fl_Widget*> events;
  EditorLive editor;

  void clear() {
    cloud = nullptr;
    diagnostics.clear();
    events.clear();
    editor = {};
  }
};

// What a page builder gets: the console to read, the cells its widgets'
// callbacks write (they only record an intention; the next pass acts on it),
// the live-widget registry to fill and the fonts.
struct Build {
  const state::Console& console;
  std::shared_ptr<Requests> outbox;
  std::shared_ptr<bool> rebuild;
  std::shared_ptr<bool> open_enrolment;
  std::shared_ptr<std::optional<Confirmation>> pending;
  Live& live;
  pellmora_chrome::font::Fonts fonts;
  // The configuration form, which the editor's handlers edit.
  std::shared_ptr<form::Form> form;
};

class Shell {
 public:
  // Opens the window, shown with a taskbar entry; the first pass builds the
  // Status page.
  static Shell open(const state::Console& console, const pellmora_chrome::font::Fonts& fonts);

  Shell(Shell&&) noexcept;
  Shell& operator=(Shell&&) noexcept;
  ~Shell();

  Requests sync(const state::Console& console, std::uint64_t now);
  std::optional<Confirmation> take_confirmation();
  // Read and cleared by the loop on every pass.
  bool take_open_enrolment();
  // The close button (or the window manager's close) was used, or the window
  // is no longer shown.
  bool closed() const;

  const pellmora_chrome::font::Fonts& fonts() const { return fonts_; }
  pellmora_chrome::window::Chrome& chrome() { return chrome_; }
  Tab tab() const { return *tab_; }
  Fl_Widget* tab_strip() const { return tabs_.widget; }
  // For tests: the scroll area and what the shell keeps of it.
  Fl_Scroll* scroll_area() const { return scroll_; }
  std::int32_t content_height() const { return content_height_; }
  std::int32_t offset() const { return *offset_; }
  const std::string& key() const { return key_; }
  // The tab strip's own change, as a click on it makes it.
  void select_tab(Tab tab);
  // An enrolment outcome the dialog could not show (it was closed while it
  // waited): the Configuration tab comes forward and its request line shows
  // the text while no newer request failure does. Nothing forgets it.
  void show_enrolment_outcome(std::optional<std::string> text);
  const std::optional<std::string>& enrolment_outcome() const { return enrolment_outcome_; }
  // The configuration form the editor edits, and the live widgets (for tests).
  form::Form& form() { return *form_; }
  const Live& live() const { return live_; }
  // How many times a page was built; tests tell a rebuild from a refresh.
  std::uint64_t builds() const { return builds_; }

 private:
  explicit Shell(pellmora_chrome::window::Chrome chrome);
  void follow_form(const state::Console& console, bool config_tab);
  void rebuild(const state::Console& console, std::uint64_t now, std::string key);
  void scroll_pass();
  // Moves the offset so that `widget` (of the page) stands in the visible part.
  void bring_into_view(const Fl_Widget& widget);

  pellmora_chrome::window::Chrome chrome_;
  pellmora_chrome::tabs::Tabs tabs_;
  Fl_Scroll* scroll_ = nullptr;
  pellmora_chrome::scrollbar::ScrollBar bar_;
  pellmora_chrome::font::Fonts fonts_;
  std::string title_;
  std::string key_;
  Live live_;
  std::int32_t content_height_ = 0;
  std::int32_t applied_ = 0;
  // The widget that had the keyboard focus at the last pass (only compared).
  const Fl_Widget* focus_seen_ = nullptr;
  std::uint64_t builds_ = 0;
  std::optional<std::string> enrolment_outcome_;
  // The save outcome last scrolled into view (its sequence number): each
  // outcome is brought into view once, below Save as it is.
  std::uint64_t save_revealed_ = 0;
  // The note below Save when it was last brought into view: a note that
  // changes without a new outcome (a save that ran out of time, judged by
  // the configuration read afterwards) is news about the save too.
  std::optional<std::string> note_revealed_;
  // That outcome is brought into view again after every rebuild.
  bool follow_save_ = false;

  std::shared_ptr<Tab> tab_;
  std::shared_ptr<form::Form> form_;
  std::shared_ptr<Requests> outbox_;
  std::shared_ptr<bool> rebuild_;
  std::shared_ptr<bool> open_enrolment_;
  std::shared_ptr<std::optional<Confirmation>> pending_;
  std::shared_ptr<std::int32_t> offset_;
  std::shared_ptr<std::int32_t> wheel_step_;
  std::shared_ptr<std::int32_t> page_step_;
};

// Scrolls the group vertically by `delta` pixels from where it is now.
void move_by(Fl_Scroll& scroll, std::int32_t delta);

}  // namespace pellmora_settings::window
