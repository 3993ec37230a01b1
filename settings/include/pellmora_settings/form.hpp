// The model behind the configuration editor: the editable draft of the last
// configuration view the agent sent, the fingerprint it was made from, and the
// one save and the one SNMP test that can be under way, with the notes that
// report how they ended.
//
// The form never talks to the agent: it returns the request to queue (or says
// that a read of the configuration is due), and learns the outcome from the
// Console by comparing the Console's sequence numbers with those it noted
// when it sent. One click, one request: Save and Test return nothing while
// their request is in flight. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/config.hpp>
#include <pellmora_ipc/form.hpp>
#include "state.hpp"

namespace pellmora_settings::form {

// The note under Save after a save that the agent accepted without a warning.
inline constexpr std::string_view SAVED = "Configuration saved.";
// The agent's refusal of a save made from a configuration it no longer stores.
inline constexpr std::string_view STALE = "The configuration has changed since you opened it. Reload it and try again.";
// The note in its place once the window has read the configuration again and
// shows it: the edits the refused save carried are gone with the old draft.
inline constexpr std::string_view RELOADED =
    "The configuration has changed since you opened it, so your changes were not saved. The page now shows the "
    "current configuration: make them again and save.";

// The notes in place of a save's time-out once the configuration read
// afterwards tells what became of it.
inline constexpr std::string_view APPLIED_LATE =
    "The agent answered the save too late, but the configuration read again shows your changes: they were saved.";
inline constexpr std::string_view NOT_APPLIED =
    "The agent did not answer the save in time, and the configuration read again is unchanged: your changes were "
    "not saved. Save again.";
inline constexpr std::string_view APPLIED_OTHERWISE =
    "The agent did not answer the save in time, and the configuration read again has changed, but not to all of "
    "your changes: the page now shows what is stored; make again what is missing.";

// A save that got no answer: what it asked for, and the views received when
// it ran out of time; the next view tells whether the agent carried it out.
struct UnansweredSave {
  pellmora_ipc::form::Draft draft;
  std::string based_on;
  std::uint64_t views_seen = 0;
  bool operator==(const UnansweredSave&) const = default;
};

// Why the editor has no configuration to show.
struct Loading {  // no view yet and no failed read
  bool operator==(const Loading&) const = default;
};
struct Failed {  // the last read of the configuration failed
  std::string text;
  bool refused = false;  // for want of privilege
  bool operator==(const Failed&) const = default;
};
using NoView = std::variant<Loading, Failed>;
// "Loading" or "Failed(<quoted text>)": part of the configuration page's key.
std::string to_string(const NoView& reason);

// The SNMP test in flight.
struct Probing {
  // The row it was started for; none once that row has been removed, so that
  // its outcome attaches to no other target.
  std::optional<std::size_t> row;
  std::uint64_t baseline = 0;  // Console::probe_seq_now when it was queued
  bool operator==(const Probing&) const = default;
};

// The failure text of the last test that ended without a report.
struct ProbeNote {
  std::size_t row = 0;
  std::string text;
  bool operator==(const ProbeNote&) const = default;
};

struct Form {
  // While a save is in flight: the Console's save sequence number when it was queued.
  std::optional<std::uint64_t> saving;
  std::optional<Probing> probing;
  // The editable copy of the adopted view; none until the first view, and
  // between a successful save and the next adoption.
  std::optional<pellmora_ipc::form::Draft> draft;
  std::optional<std::string> based_on;  // the fingerprint the draft was made from
  std::optional<std::string> save_note;
  std::optional<ProbeNote> probe_note;
  bool read_requested = false;  // a read was queued since the link was last seen down
  // The agent refused the last save as made from an older configuration: the
  // next adoption of another one replaces the draft with its edits, and the
  // save's note then says so.
  bool stale_edits = false;
  // The last save ran out of time: its note stays until a later read of the
  // configuration says whether it was applied after all.
  std::optional<UnansweredSave> unanswered_save;

  // Makes the draft anew from `view` unless it came from a view with the same
  // fingerprint. True when it did: the configuration page must be rebuilt.
  // Edits a stale save carried are dropped with the old draft, and the
  // save's note says that they were not saved.
  bool adopt(const pellmora_ipc::config::ConfigView& view);
  // Takes in the outcomes of a save or a test in flight. True when the
  // configuration must be read (again): the caller queues the read.
  bool reconcile(const state::Console& console, bool connected, bool configuration_tab_shown);
  // While the link is down: forget the read asked for and the test in flight
  // with its note. A save in flight stays until its outcome arrives.
  void note_connection(bool connected);
  NoView no_view(const state::Console& console) const;

  bool can_save(const pellmora_ipc::config::ConfigView& view, bool connected, bool privileged) const;
  bool can_probe(std::size_t row) const;

  // The request of Save for the draft made from `view`, or none: no draft,
  // nothing to send, or a save already in flight. `save_seq_now` is the
  // sequence number of the Console's save result (0 without one).
  std::optional<pellmora_ipc::client::ClientRequest> send_save(std::uint64_t save_seq_now,
                                                               const pellmora_ipc::config::ConfigView& view);
  std::optional<pellmora_ipc::client::ClientRequest> send_save(const state::Console& console,
                                                               const pellmora_ipc::config::ConfigView& view);
  // The request of Test for `row`, or none: no such row, an invalid one, or a
  // test already in flight (the outcome of one would otherwise be taken for
  // the other's). `probe_seq_now` is Console::probe_seq_now.
  std::optional<pellmora_ipc::client::ClientRequest> send_probe(std::uint64_t probe_seq_now,
                                                                const pellmora_ipc::config::ConfigView& view,
                                                                std::size_t row);
  std::optional<pellmora_ipc::client::ClientRequest> send_probe(const state::Console& console,
                                                                const pellmora_ipc::config::ConfigView& view,
                                                                std::size_t row);

  // Appends a blank target row. False without a draft.
  bool add_row();
  // Takes target row `row` out of the draft; the test in flight and the note
  // of the rows below move up with them, those of the row itself go. False
  // without a draft or such a row.
  bool remove_row(std::size_t row);
};

// The request that reads the configuration.
pellmora_ipc::client::ClientRequest read_request();

// The editor's part of the configuration page's key: what the editor's shape
// depends on (the rows with their versions, secret states and security levels,
// and the mains-UPS choices with whether each is seen), so that the page is
// rebuilt when it changes and not while the user types. Empty without a draft.
// Never holds a typed text: secrets show only as u(ntouched), c(leared) or t(yped).
std::string draft_key(const Form& form, const state::Console& console);

}  // namespace pellmora_settings::form
