// One X server with a window manager per test program: under ctest every test
// runs in its own process, so every test gets a fresh server.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <memory>

#include "pellmora_chrome/testing/x11_environment.hpp"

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

class X11Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    state().session = std::make_unique<XSession>(XSession::Options{true});
    fl_open_display();
    state().fonts = font::resolve();
  }
  void TearDown() override {
    fl_close_display();
    state().session.reset();
  }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new X11Environment);

}  // namespace

const font::Fonts& fonts() { return state().fonts; }

}  // namespace pellmora_chrome::testing
