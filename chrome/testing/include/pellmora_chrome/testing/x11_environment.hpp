// The X server the X11 tests share (started before the first test) and the
// fonts resolved on it.
#pragma once

#include <pellmora_chrome/font.hpp>
#include "x_session.hpp"
#include "widget_tree.hpp"

namespace pellmora_chrome::testing {

const font::Fonts& fonts();

}  // namespace pellmora_chrome::testing
