#include <pellmora_settings/form.hpp>

#include <fmt/format.h>

#include <utility>

namespace pellmora_settings::form {

namespace {

namespace rules = pellmora_ipc::form;
using pellmora_ipc::client::ClientRequest;
using pellmora_ipc::config::ConfigView;

// An outcome counts only when it is newer than the one seen when the request left.
template <class R>
bool newer(const std::optional<R>& outcome, std::uint64_t baseline) {
  return outcome && outcome->seq > baseline;
}

// A secret the view shows as the draft asked for it: typed and now stored, or
// cleared and now absent. The view never carries the secret itself.
void settle(rules::SecretDraft& secret, bool stored) {
  const bool typed = std::holds_alternative<rules::SecretDraft::Typed>(secret.kind);
  if ((typed && stored) || (secret.is_cleared() && !stored)) secret = rules::SecretDraft::untouched();
}

// The draft a save asked for, said as a view that holds it would be drafted:
// each row at its place in the view, its secrets as the view reports them.
rules::Draft as_held_by(rules::Draft draft, const ConfigView& view) {
  for (std::size_t k = 0; k < draft.targets.size() && k < view.snmp_targets.size(); ++k) {
    auto& row = draft.targets[k];
    const auto& stored = view.snmp_targets[k];
    row.from = static_cast<std::uint32_t>(k);
    settle(row.community, stored.community_set);
    if (row.v3 && stored.v3) {
      settle(row.v3->auth_key, stored.v3->auth_key_set);
      settle(row.v3->priv_key, stored.v3->priv_key_set);
    }
  }
  return draft;
}

}  // namespace

std::string to_string(const NoView& reason) {
  if (const auto* failed = std::get_if<Failed>(&reason)) {
    return fmt::format("Failed({:?}{})", failed->text, failed->refused ? ", refused" : "");
  }
  return "Loading";
}

ClientRequest read_request() { return ClientRequest{ClientRequest::GetConfigView{}}; }

bool Form::adopt(const ConfigView& view) {
  // The same fingerprint: the draft keeps the user's edits.
  if (based_on && *based_on == view.based_on) return false;
  draft = rules::draft_from(view);
  based_on = view.based_on;
  probe_note.reset();
  if (std::exchange(stale_edits, false)) save_note = std::string(RELOADED);
  return true;
}

bool Form::reconcile(const state::Console& console, bool connected, bool configuration_tab_shown) {
  bool read = false;
  if (connected && configuration_tab_shown && !read_requested) {
    read_requested = true;
    read = true;
  }
  if (saving && newer(console.save_result, *saving)) {
    const auto& result = *console.save_result;
    saving.reset();
    save_note = result.text ? *result.text : std::string(SAVED);
    stale_edits = !result.success && result.text == STALE;
    if (!result.success && result.unanswered && draft && based_on) {
      unanswered_save = UnansweredSave{*draft, *based_on, console.view_count};
    }
    if (result.success) {
      // The next adoption makes the draft anew from what the agent now stores.
      draft.reset();
      based_on.reset();
    }
    // After any outcome, also a refusal of a stale patch: the stored
    // configuration may have moved on.
    read = true;
  }
  if (unanswered_save && console.view && console.view_count > unanswered_save->views_seen) {
    // The agent answers in order: a view read after the save ran out of time
    // shows it carried out, or not. The adoption that follows makes the draft
    // anew from a changed view; an unchanged one keeps the edits.
    const auto& view = *console.view;
    if (view.based_on == unanswered_save->based_on) {
      save_note = std::string(NOT_APPLIED);
    } else {
      const bool held = !rules::patch_from(as_held_by(std::move(unanswered_save->draft), view), view);
      save_note = std::string(held ? APPLIED_LATE : APPLIED_OTHERWISE);
    }
    unanswered_save.reset();
  }
  if (probing) {
    if (newer(console.probe, probing->baseline)) {
      probing.reset();
      probe_note.reset();
    } else if (newer(console.probe_error, probing->baseline)) {
      const auto row = probing->row;
      probing.reset();
      if (row) {
        probe_note = ProbeNote{*row, console.probe_error->text};
      } else {
        probe_note.reset();
      }
    }
  }
  return read;
}

void Form::note_connection(bool connected) {
  if (connected) return;
  read_requested = false;
  probing.reset();
  probe_note.reset();
}

NoView Form::no_view(const state::Console& console) const {
  if (console.view_error) return Failed{*console.view_error, console.view_refused};
  return Loading{};
}

bool Form::can_save(const ConfigView& view, bool connected, bool privileged) const {
  if (!draft || saving) return false;
  return rules::save_enabled(*draft, view, connected, privileged);
}

bool Form::can_probe(std::size_t row) const {
  return draft && rules::field_error(*draft, row) == rules::ROW_OK && !probing;
}

std::optional<ClientRequest> Form::send_save(std::uint64_t save_seq_now, const ConfigView& view) {
  if (!draft || saving) return std::nullopt;
  auto patch = rules::patch_from(*draft, view);
  if (!patch) return std::nullopt;
  saving = save_seq_now;
  save_note.reset();
  stale_edits = false;
  unanswered_save.reset();
  return ClientRequest{ClientRequest::SetConfig{std::move(*patch)}};
}

std::optional<ClientRequest> Form::send_save(const state::Console& console, const ConfigView& view) {
  return send_save(console.save_result ? console.save_result->seq : 0, view);
}

std::optional<ClientRequest> Form::send_probe(std::uint64_t probe_seq_now, const ConfigView& view, std::size_t row) {
  if (!draft || row >= draft->targets.size() || !can_probe(row)) return std::nullopt;
  probing = Probing{row, probe_seq_now};
  probe_note.reset();
  return ClientRequest{ClientRequest::TestSnmpTarget{rules::probe_from(*draft, row, view), view.based_on}};
}

std::optional<ClientRequest> Form::send_probe(const state::Console& console, const ConfigView& view, std::size_t row) {
  return send_probe(console.probe_seq_now(), view, row);
}

bool Form::add_row() {
  if (!draft) return false;
  draft->targets.push_back(rules::DraftTarget::new_empty());
  return true;
}

bool Form::remove_row(std::size_t row) {
  if (!draft || row >= draft->targets.size()) return false;
  draft->targets.erase(draft->targets.begin() + static_cast<std::ptrdiff_t>(row));
  if (probing && probing->row) {
    if (*probing->row == row) {
      probing->row.reset();
    } else if (*probing->row > row) {
      --*probing->row;
    }
  }
  if (probe_note) {
    if (probe_note->row == row) {
      probe_note.reset();
    } else if (probe_note->row > row) {
      --probe_note->row;
    }
  }
  return true;
}

std::string draft_key(const Form& form, const state::Console& console) {
  if (!form.draft) return {};
  const auto secret_code = [](const rules::SecretDraft& secret) {
    return secret.is_untouched() ? "|u" : secret.is_cleared() ? "|c" : "|t";
  };
  std::string key = fmt::format("|n{}", form.draft->targets.size());
  for (const auto& row : form.draft->targets) {
    key += '|';
    key += pellmora_ipc::config::to_string(row.version);
    key += secret_code(row.community);
    if (row.version != pellmora_ipc::config::SnmpVersionChoice::V2c && row.v3) {
      key += '|';
      key += pellmora_ipc::config::to_string(row.v3->security_level);
      key += secret_code(row.v3->auth_key);
      key += secret_code(row.v3->priv_key);
    }
  }
  if (console.view) {
    for (const auto& choice : rules::shutdown_device_options(*console.view, console.devices)) {
      // The uid with its length first: no uid can imitate a separator.
      key += fmt::format("|{}:{}{}", choice.device_uid.size(), choice.device_uid, choice.seen ? '+' : '-');
    }
  }
  return key;
}

}  // namespace pellmora_settings::form
