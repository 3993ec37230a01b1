// One X server with a window manager per test program: under ctest every test
// runs in its own process, so every test gets a fresh server.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include <pellmora_chrome/testing/x11_environment.hpp>

// From FL/x.H, whose Xlib macros (None, Bool, Status) break GoogleTest's headers.
void fl_open_display();
void fl_close_display();

namespace pellmora_chrome::testing {

namespace {

struct State {
  std::unique_ptr<XSession> session;
  font::Fonts fonts;
};

State& state() {
  static State s;
  return s;
}

// Every state a test reaches passes through FLTK's loop: there, after each
// round of events, every shown window's texts must fit their frames. What
// does not fails the running test, once per text and place.
void check_texts(void*) {
  static std::set<std::string> reported;
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    for (const std::string& problem : texts_outside_frames(*w)) {
      const std::string where = std::string(w->label() != nullptr ? w->label() : "") + ": " + problem;
      if (reported.insert(where).second) ADD_FAILURE() << "a text does not fit its frame in window " << where;
    }
  }
}

class X11Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef PELLMORA_X11_SCREEN
    state().session = std::make_unique<XSession>(XSession::Options{true, PELLMORA_X11_SCREEN});
#else
    state().session = std::make_unique<XSession>(XSession::Options{true});
#endif
    fl_open_display();
    state().fonts = font::resolve();
    Fl::add_check(check_texts);
  }
  void TearDown() override {
    Fl::remove_check(check_texts);
    fl_close_display();
    state().session.reset();
  }
};

[[maybe_unused]] const auto* const REGISTERED = ::testing::AddGlobalTestEnvironment(new X11Environment);

}  // namespace

const font::Fonts& fonts() { return state().fonts; }

}  // namespace pellmora_chrome::testing
