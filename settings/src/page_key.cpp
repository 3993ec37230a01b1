#include <pellmora_settings/page_key.hpp>

#include <fmt/format.h>

#include <variant>

#include <pellmora_ipc/form.hpp>
#include <pellmora_settings/words.hpp>

namespace pellmora_settings::page {

namespace {

namespace ipc_form = pellmora_ipc::form;

// Outside text (a uid, a model, a host) goes in with its length first, so
// that no text can imitate a separator and two different values never meet
// in one key.
void add(std::string& key, std::string_view text) { key += fmt::format("{}:{}", text.size(), text); }

void add_link(std::string& key, const state::Link& link) {
  if (std::holds_alternative<state::Connecting>(link)) {
    key += "|connecting";
  } else if (const auto* live = std::get_if<state::Connected>(&link)) {
    key += live->privileged ? "|up+priv" : "|up";
  } else {
    const auto& down = std::get<state::Down>(link);
    // The banner's detail follows the class, and silence is said apart.
    key += fmt::format("|down{}{}", static_cast<unsigned>(down.cls), down.unanswered ? "+silent" : "");
  }
}

void add_protection(std::string& key, const state::Protection& p) {
  key += '|';
  if (std::holds_alternative<state::Protection::Unknown>(p.kind)) {
    key += "unknown";
  } else if (std::holds_alternative<state::Protection::Off>(p.kind)) {
    key += "off";
  } else {
    key += "on=";
    add(key, std::get<state::Protection::On>(p.kind).device_uid);
  }
}

void add_enrolment(std::string& key, const ipc_form::EnrollmentSection& section) {
  key += '|';
  if (std::holds_alternative<ipc_form::EnrollmentUnknown>(section)) {
    key += "enrol?";
  } else if (std::holds_alternative<ipc_form::NotEnrolled>(section)) {
    key += "enrol-";
  } else {
    const auto& e = std::get<ipc_form::Enrolled>(section);
    key += "enrol+";
    add(key, e.host);
    if (e.agent_id) {
      key += '#';
      add(key, *e.agent_id);
    }
  }
}

void add_device(std::string& key, const state::Console& console, const pellmora_ipc::payload::DeviceView& d,
                std::uint64_t now) {
  key += '|';
  add(key, d.device_uid);
  add(key, console.device_label(d.device_uid));
  if (!d.state) {
    key += "~none";
  } else {
    const auto& s = *d.state;
    key += fmt::format("~{}", s.status_flags);
    // The line tells a reading's age once it is old, and that text moves with the clock.
    const std::uint64_t interval = console.status ? console.status->tick_interval_s : 0;
    key += '~';
    add(key, words::status_line(s, interval, static_cast<std::int64_t>(now)));
    for (const auto& shown :
         {words::pct(s.battery_charge), words::runtime_human(s.battery_runtime_s), words::pct(s.load_pct),
          words::volts(s.input_voltage), words::volts(s.output_voltage), words::celsius(s.temperature)}) {
      key += '~';
      add(key, shown);
    }
  }
  key += '~';
  for (const auto code : words::buttons_for(d.capabilities)) key += fmt::format("{},", code);
}

}  // namespace

std::string status_key(const state::Console& console, std::uint64_t now) {
  std::string key = "status";
  add_link(key, console.link);
  if (console.not_answering) key += "|silent";
  add_protection(key, state::protection_of(console.status));
  add_enrolment(key, ipc_form::enrollment_section(console.status));
  if (console.status && console.status->source_unavailable) {
    key += "|unavailable=";
    add(key, *console.status->source_unavailable);
  }
  for (const auto& d : console.devices) add_device(key, console, d, now);
  if (console.command && state::command_outcome_visible(*console.command, now)) {
    const auto& out = *console.command;
    key += "|out";
    add(key, out.device_uid);
    key += fmt::format("{}{}", out.code, out.success ? '+' : '-');
  }
  return key;
}

std::string config_key(const state::Console& console) {
  std::string key = "config";
  const auto* live = std::get_if<state::Connected>(&console.link);
  key += live != nullptr ? "|up" : "|down";
  if (live != nullptr && live->privileged) key += "+priv";
  // The Connection line is laid out for the summary known when it is built.
  if (console.not_answering) key += "|silent";
  add_enrolment(key, ipc_form::enrollment_section(console.status));
  key += console.status && console.status->enrolled ? "|editor" : "|no-editor";
  // The Diagnostics card lays out the source's lines when it is built.
  if (console.status) {
    key += "|source";
    add(key, words::source_value(*console.status));
    if (console.status->source_unavailable) {
      key += "|unavailable=";
      add(key, *console.status->source_unavailable);
    }
  }
  return key;
}

std::string config_key(const state::Console& console, const pellmora_settings::form::Form& form) {
  std::string key = config_key(console);
  if (!console.view) {
    key += '|';
    add(key, pellmora_settings::form::to_string(form.no_view(console)));
  } else {
    key += '|';
    add(key, console.view->based_on);
    const auto unoffered = pellmora_ipc::form::unofferable_source(*console.view);
    key += unoffered ? fmt::format("|{}", pellmora_ipc::form::to_string(*unoffered)) : std::string("|offered");
  }
  key += pellmora_settings::form::draft_key(form, console);
  return key;
}

}  // namespace pellmora_settings::page
