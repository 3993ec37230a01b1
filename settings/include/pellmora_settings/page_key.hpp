// The keys of the two pages: a text made of everything a page shows in its
// shape. The window builds a page again exactly when its key changes, so
// values that only move inside an unchanged shape never recreate widgets.
#pragma once

#include <cstdint>
#include <string>

#include "form.hpp"
#include "state.hpp"

namespace pellmora_settings::page {

// Everything the Status tab shows: the link, the automatic-shutdown line, the
// cloud invitation, every card with its shown readings and buttons, and the
// outcome line while it is visible.
std::string status_key(const state::Console& console, std::uint64_t now);

// The shape of the Configuration tab: the link and its privilege, the
// enrolment header and whether the editor is there. (The editor's own parts —
// the configuration view and the draft's rows — join the key with the editor.)
std::string config_key(const state::Console& console);
// The same with the editor's parts: the configuration view (or why there is
// none), the source the window no longer offers, and the draft's shape.
std::string config_key(const state::Console& console, const form::Form& form);

}  // namespace pellmora_settings::page
