/*
 * Finds a UPS among the HID devices a backend reports, declares it, and serves every read and
 * command for it on one dedicated thread. UsbSource and UsbExecutor turn each call into a Cmd
 * carrying a one-shot reply channel and post it to that thread, where a Worker handles requests
 * one at a time, holding the chosen device and a single open reader. The thread ends when every
 * sending end is gone, which also releases the reader. The free functions hold the pure rules:
 * which device to choose, how to name it, and how reader bits, runtime and variables become a
 * Snapshot.
 */
#include <pellmora_agent/source/usb.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "log_target.hpp"
#include <pellmora/json_tree.hpp>
#include <pellmora/log.hpp>
#include <pellmora/log_fold.hpp>
#include <pellmora/unicode.hpp>
#include <command/command_map.hpp>
#include <pellmora_agent/usb_reader/hid_reader.hpp>
#include <pellmora_agent/usb_reader/recorded_backend.hpp>

namespace pellmora_agent::source::usb {
namespace {

namespace hid = usb_reader::hid;
using usb_reader::ReaderDevice;
using usb_reader::ReaderError;
using usb_reader::UsbReader;

// Both messages double as keys into the warning fold, so a repeat of the same failure is folded
// rather than written again.
constexpr std::string_view OPEN_FAILED = "UsbReader::open failed";
constexpr std::string_view PERMISSION_PROBLEM =
    "a UPS is present on the USB bus but the agent cannot open it -- almost always a permission problem: hidraw "
    "device nodes (`ls -l /dev/hidraw*`) can be opened by root only, unless a udev rule grants access to another "
    "account; run the agent as root, as the pellmora-agent service does";

// Vendors that make UPSes: a device of theirs wins over any other Power Device.
constexpr std::array<std::string_view, 9> UPS_VENDORS = {"0463", "051d", "0764", "09ae", "10af",
                                                         "0d9f", "06da", "0665", "0925"};

// Matched after ASCII lower-casing, so "N/A" and "Unknown" hit their entries.
constexpr std::array<std::string_view, 11> PLACEHOLDER_SERIALS = {"n/a",      "none",     "null",        "blank",
                                                                  "serial",   "unknown",  "default",     "unspecified",
                                                                  "00000000", "ffffffff", "000000000000"};

// The typed readings; these variables never go into a snapshot's extras.
constexpr std::array<std::string_view, 10> TYPED_VARIABLES = {
    "ups.load",       "battery.charge",  "battery.runtime",  "battery.voltage", "input.voltage",
    "output.voltage", "input.frequency", "output.frequency", "ups.temperature", "ups.status"};

// Only A to Z change; every other byte, UTF-8 sequences included, passes through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_blank(std::string_view s) { return pellmora::unicode::trim(s).empty(); }

std::optional<std::string> unless_blank(const std::string& s) {
  if (is_blank(s)) return std::nullopt;
  return s;
}

// An absent reading is logged as the text none, so every field appears in the poll record.
pellmora::log::Field reading_field(std::string_view name, const std::optional<double>& v) {
  if (!v) return {name, "none"};
  return {name, *v};
}

// A numeric variable becomes a JSON number only when its whole trimmed text parses: " 170 " gives
// 170.0, while "n/a" or trailing text keeps the original string. from_chars reports an
// out-of-range value such as 1e999 as an error, so that also stays text; a parsed value that is
// not finite becomes null.
pellmora::json::Tree variable_value(const usb_reader::ReaderVar& var) {
  if (!var.numeric) return var.value;
  const std::string_view text = pellmora::unicode::trim(var.value);
  double number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return var.value;
  if (!std::isfinite(number)) return nullptr;
  return number;
}

// The usb-reader thread's state: owned by the thread, never shared.
class Worker {
 public:
  explicit Worker(std::shared_ptr<hid::HidBackend> backend) : backend_(std::move(backend)) {}

  // blocking_recv yields nothing once every sender is dropped, which ends the loop and destroys
  // the Worker with its reader. Before each request an unheld UPS is looked for again, so one
  // plugged in later is found; once held, no code here clears or replaces it.
  void run(pellmora::async::queue::Receiver<Cmd>& requests) {
    while (auto request = requests.blocking_recv()) {
      if (!held_) rescan();
      std::visit([this](auto& c) { serve(c); }, *request);
    }
  }

 private:
  struct Held {
    ReaderDevice device;
    model::DeviceDecl decl;
  };

  void rescan() {
    const auto chosen = choose_ups(usb_reader::scan(*backend_));
    if (chosen) held_ = Held{*chosen, declaration_of(*chosen)};
  }

  // Opens the declared UPS, by its path: with two UPSes attached, the readings
  // must never come from the other one.
  bool ensure_open() {
    if (!held_) rescan();
    // An open reader is reused for the thread's life; a failed poll does not close it.
    if (reader_) return true;
    if (!held_) {
      warnings_.emit(OPEN_FAILED, pellmora::log::Level::Warn, LOG_TARGET, OPEN_FAILED,
                     {{"error", reader_error_text(ReaderError::NotFound)}});
      return false;
    }
    auto opened = UsbReader::open_path(*backend_, held_->device.path);
    // A device that was found but will not open points at permissions, with the backend's error
    // attached.
    if (!opened) {
      warnings_.emit(PERMISSION_PROBLEM, pellmora::log::Level::Warn, LOG_TARGET, PERMISSION_PROBLEM,
                     {{"error", reader_error_text(opened.error())}});
      return false;
    }
    reader_.emplace(std::move(*opened));
    // Opened: a later failure is news again, and is written at once.
    warnings_.forget(OPEN_FAILED);
    warnings_.forget(PERMISSION_PROBLEM);
    return true;
  }

  void serve(cmd::Devices& c) {
    // The flag is set first and cleared again on failure, so the next Devices request retries; a
    // failed open is also attempted once more by the variables step below.
    if (!capabilities_done_) {
      capabilities_done_ = true;
      if (!ensure_open()) {
        capabilities_done_ = false;
      } else {
        const auto names = reader_->list_instcmds();
        // Instant command names are mapped to capability tokens and stored in the declaration,
        // replacing any earlier list.
        auto tokens = command_map::instant_commands_to_tokens(names);
        if (held_) held_->decl.capabilities = std::move(tokens);
      }
    }
    // Each variable becomes a metric capability: its writable flag, number or string type, its
    // range as min and max, and its enum values when it has any.
    if (!metric_caps_done_ && ensure_open()) {
      std::map<std::string, model::MetricCap> caps;
      for (const auto& var : reader_->list_vars()) {
        model::MetricCap cap{.rw = var.writable, .type = var.numeric ? "number" : "string"};
        if (var.range) {
          cap.min = double(var.range->first);
          cap.max = double(var.range->second);
        }
        if (!var.enum_values.empty()) cap.enum_ = var.enum_values;
        caps[var.name] = std::move(cap);
      }
      if (held_) {
        // No variables leaves metric_caps missing rather than an empty map.
        if (caps.empty())
          held_->decl.metric_caps.reset();
        else
          held_->decl.metric_caps = std::move(caps);
      }
      metric_caps_done_ = true;
    }
    // The declaration is sent even when the device could not be opened, with whatever was filled
    // so far; with nothing held the list is empty.
    std::vector<model::DeviceDecl> out;
    if (held_) out.push_back(held_->decl);
    (void)c.reply.send(std::move(out));
  }

  void serve(cmd::Snapshot& c) {
    // A uid other than the held one gets no snapshot and causes no device I/O. With nothing held
    // the uid is not checked, and read_snapshot returns nothing after the failed open.
    if (held_ && held_->decl.device_uid != c.device_uid) {
      (void)c.reply.send(std::nullopt);
      return;
    }
    (void)c.reply.send(read_snapshot());
  }

  std::optional<Snapshot> read_snapshot() {
    if (!ensure_open() || !held_) return std::nullopt;
    // Stale data is logged at debug only; any other poll error becomes a folded warning. In both
    // cases the reader is kept and tried again on the next tick.
    auto metrics = reader_->poll();
    if (!metrics) {
      if (metrics.error() == ReaderError::Stale) {
        pellmora::log::debug(LOG_TARGET, "reader data is stale; skipping snapshot this tick");
      } else {
        warnings_.emit("poll", pellmora::log::Level::Warn, LOG_TARGET,
                       "reader poll failed; keeping handle, will retry next tick",
                       {{"error", reader_error_text(metrics.error())}});
      }
      return std::nullopt;
    }
    const std::uint32_t bits = metrics->status.value_or(0);
    pellmora::log::debug(LOG_TARGET, "usb reader poll ok",
                         {reading_field("battery_charge", metrics->battery_charge),
                          reading_field("battery_runtime_s", metrics->battery_runtime_s),
                          reading_field("load_pct", metrics->load_pct),
                          reading_field("input_voltage", metrics->input_voltage),
                          reading_field("output_voltage", metrics->output_voltage),
                          {"online", (bits & usb_reader::reader_status::AC_PRESENT) != 0},
                          {"on_battery", (bits & usb_reader::reader_status::AC_ABSENT) != 0},
                          {"low_battery", (bits & usb_reader::reader_status::BELOW_CAPACITY_LIMIT) != 0},
                          {"charging", (bits & usb_reader::reader_status::CHARGING) != 0}});
    // Variables are listed on every poll, so the extras follow the device's current values.
    return snapshot_of(*metrics, reader_->list_vars());
  }

  void serve(cmd::Instcmds& c) {
    std::vector<std::string> names;
    if (ensure_open()) names = reader_->list_instcmds();
    (void)c.reply.send(std::move(names));
  }

  void serve(cmd::Execute& c) {
    if (!ensure_open()) {
      (void)c.reply.send(pellmora::fail("device not open"));
      return;
    }
    auto done = reader_->instcmd(c.name);
    if (!done) {
      (void)c.reply.send(pellmora::fail(std::string(reader_error_text(done.error()))));
      return;
    }
    (void)c.reply.send(pellmora::Status{});
  }

  // Once the device is open, every write request is refused with the bad-argument error text and
  // nothing is written.
  void serve(cmd::SetVar& c) {
    if (!ensure_open()) {
      (void)c.reply.send(pellmora::fail("device not open"));
      return;
    }
    (void)c.reply.send(pellmora::fail(std::string(reader_error_text(ReaderError::BadArgument))));
  }

  std::shared_ptr<hid::HidBackend> backend_;
  // Declared after the backend so they are released first.
  std::optional<Held> held_;
  std::optional<UsbReader> reader_;
  // A UPS that stays unreachable is asked again on every tick: its warning
  // is written once, then once a minute with the count left out.
  pellmora::log::Fold warnings_;
  // Each set once its part of the declaration is stored, so later Devices requests do no device
  // reads for it.
  bool capabilities_done_ = false;
  bool metric_caps_done_ = false;
};

std::shared_ptr<hid::HidBackend> backend_from_env() {
  auto backend = hid::make_hid_backend_from_env();
  if (backend) return std::move(*backend);
  // A replay that cannot be loaded must not fall back to the real devices.
  pellmora::log::error(LOG_TARGET, "cannot load the recorded HID devices", {{"error", backend.error().render()}});
  return std::make_shared<hid::RecordedBackend>(std::vector<hid::Recording>{});
}

CmdSender start_worker(std::shared_ptr<hid::HidBackend> backend) {
  // The thread owns the receiving end and the backend; the returned sender, and every copy of it,
  // keeps the thread running.
  auto [sender, receiver] = pellmora::async::queue::channel<Cmd>();
  try {
    std::thread thread([receiver = std::move(receiver), backend = std::move(backend)]() mutable {
      pthread_setname_np(pthread_self(), "usb-reader");
      Worker worker(std::move(backend));
      worker.run(receiver);
    });
    // Detached: nothing joins it, and it finishes on its own when its queue closes.
    thread.detach();
  } catch (const std::system_error& e) {
    pellmora::log::error(LOG_TARGET, "failed to spawn usb-reader worker thread", {{"error", e.what()}});
    // Without the thread no request could ever be answered, so the process stops after logging.
    std::abort();
  }
  return std::move(sender);
}

// Queues a request; false when the thread is gone.
bool post(CmdSender& requests, Cmd request) { return requests.send(std::move(request)).has_value(); }

}  // namespace

// Two passes in list order: the first device from a listed UPS vendor, its id compared
// lower-cased, else the first with a non-blank product name. With an unknown "Thing" at /a and a
// listed vendor's device at /b, /b wins although it comes second.
std::optional<ReaderDevice> choose_ups(const std::vector<ReaderDevice>& devices) {
  for (const auto& d : devices)
    if (std::find(UPS_VENDORS.begin(), UPS_VENDORS.end(), ascii_lower(d.vid)) != UPS_VENDORS.end()) return d;
  for (const auto& d : devices)
    if (!is_blank(d.product)) return d;
  return std::nullopt;
}

// Expects text already trimmed. The length check counts bytes, so "ab" fails, and one repeated
// character such as "1111" or "0000000" fails even where no placeholder matches. At least one
// ASCII letter or digit is required: "---" fails, "00a" passes.
bool is_usable_serial(std::string_view trimmed) {
  if (trimmed.size() < 3 || !pellmora::unicode::is_valid_utf8(trimmed)) return false;
  const std::string lower = ascii_lower(trimmed);
  if (std::find(PLACEHOLDER_SERIALS.begin(), PLACEHOLDER_SERIALS.end(), lower) != PLACEHOLDER_SERIALS.end())
    return false;
  std::size_t pos = 0;
  // Compares whole code points, so a repeated multi-byte character is caught too.
  const char32_t first = pellmora::unicode::decode_next(trimmed, pos);
  bool all_same = true;
  while (pos < trimmed.size() && all_same) all_same = pellmora::unicode::decode_next(trimmed, pos) == first;
  if (all_same) return false;
  return std::any_of(trimmed.begin(), trimmed.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

namespace {
// What names the device's place: its USB port, else (a recording, a device off
// USB) the path it is opened by.
const std::string& interface_path(const ReaderDevice& device) {
  return device.port.empty() ? device.path : device.port;
}
}  // namespace

model::DeviceDecl declaration_of(const ReaderDevice& device) {
  model::DeviceDecl decl;
  // A serial that is not valid UTF-8 is dropped before trimming, which sends the device to the
  // path-based uid.
  const std::string_view serial =
      pellmora::unicode::is_valid_utf8(device.serial) ? pellmora::unicode::trim(device.serial) : std::string_view{};
  if (is_usable_serial(serial)) {
    decl.device_uid = "usb:serial:" + std::string(serial);
    decl.identity_method = model::IDENTITY_SERIAL;
  } else {
    // The USB port, not the hidraw node: its number follows the order in
    // which devices appeared, so it changes with boots and other devices and
    // the uid would stop matching the configured mains UPS.
    decl.device_uid = "usb:" + device.vid + ":" + device.pid + ":" + interface_path(device);
    decl.identity_method = model::IDENTITY_USB_PATH;
  }
  decl.source = model::SOURCE_USB;
  decl.vendor = unless_blank(device.manufacturer);
  decl.model = unless_blank(device.product);
  // serial_raw keeps the serial exactly as read, surrounding white space included, while the uid
  // uses the trimmed form.
  decl.serial_raw = unless_blank(device.serial);
  decl.vid_pid = device.vid + ":" + device.pid;
  decl.port_path = unless_blank(interface_path(device));
  return decl;
}

std::uint32_t status_flags_of(std::uint32_t reader_bits) {
  namespace rs = usb_reader::reader_status;
  constexpr std::pair<std::uint32_t, std::uint32_t> MAP[] = {
      {rs::AC_PRESENT, status_flags::ON_MAINS},
      {rs::AC_ABSENT, status_flags::ON_BATTERY},
      {rs::BELOW_CAPACITY_LIMIT, status_flags::LOW_BATTERY},
      {rs::NEED_REPLACEMENT, status_flags::REPLACE_BATTERY},
      {rs::CHARGING, status_flags::CHARGING},
      {rs::DISCHARGING, status_flags::DISCHARGING},
      {rs::OVERLOAD, status_flags::OVERLOAD},
      {0x80, status_flags::BYPASS},
      {0x200, status_flags::OUTPUT_OFF},
      {0x4000, status_flags::FAULT},
  };
  // Each reader bit present ORs in its mapped flag; reader bits with no entry add nothing, so 0
  // maps to 0.
  std::uint32_t flags = 0;
  for (const auto& [bit, flag] : MAP)
    if (reader_bits & bit) flags |= flag;
  return flags;
}

// NaN is caught first because clamp would pass it through and converting NaN to an integer is
// undefined. Otherwise the value is rounded half away from zero and clamped to the uint32 range:
// 1799.5 gives 1800, 0.5 gives 1, -5 gives 0, and 1e12 gives 4294967295.
std::uint32_t runtime_seconds(double runtime) {
  if (std::isnan(runtime)) return 0;
  return static_cast<std::uint32_t>(std::clamp(std::round(runtime), 0.0, 4294967295.0));
}

Snapshot snapshot_of(const usb_reader::ReaderMetrics& m, const std::vector<usb_reader::ReaderVar>& vars) {
  Snapshot s;
  s.status_flags = status_flags_of(m.status.value_or(0));
  s.load_pct = m.load_pct;
  s.battery_charge = m.battery_charge;
  // Runtime is set only when the reader reported one.
  if (m.battery_runtime_s) s.battery_runtime_s = runtime_seconds(*m.battery_runtime_s);
  s.battery_voltage = m.battery_voltage;
  s.input_voltage = m.input_voltage;
  s.output_voltage = m.output_voltage;
  s.input_frequency = m.input_frequency;
  s.output_frequency = m.output_frequency;
  s.temperature = m.temperature;
  for (const auto& var : vars) {
    // Typed readings are skipped here; a variable name listed twice keeps its last value.
    if (std::find(TYPED_VARIABLES.begin(), TYPED_VARIABLES.end(), var.name) != TYPED_VARIABLES.end()) continue;
    s.extra[var.name] = variable_value(var);
  }
  return s;
}

// The backend is picked from the environment at construction, and the worker thread starts at
// once.
UsbSource::UsbSource() : UsbSource(backend_from_env()) {}

UsbSource::UsbSource(std::shared_ptr<hid::HidBackend> backend) : requests_(start_worker(std::move(backend))) {}

asio::awaitable<std::vector<model::DeviceDecl>> UsbSource::devices() {
  auto channel = pellmora::async::oneshot::channel<std::vector<model::DeviceDecl>>();
  // A gone thread and a dropped reply both give an empty list, the same answer as no UPS.
  if (!post(requests_, cmd::Devices{std::move(channel.first)})) co_return std::vector<model::DeviceDecl>{};
  auto answer = co_await channel.second.recv();
  if (!answer) co_return std::vector<model::DeviceDecl>{};
  co_return std::move(*answer);
}

// Same exchange as devices: nothing when the thread is gone, the reply is dropped, or the uid is
// not the held UPS.
asio::awaitable<std::optional<Snapshot>> UsbSource::snapshot(std::string device_uid) {
  auto channel = pellmora::async::oneshot::channel<std::optional<Snapshot>>();
  if (!post(requests_, cmd::Snapshot{std::move(device_uid), std::move(channel.first)})) co_return std::nullopt;
  auto answer = co_await channel.second.recv();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// The executor copies the sender, so it shares this worker and keeps the thread alive after the
// source is destroyed.
std::shared_ptr<command::CommandExecutor> UsbSource::command_executor() {
  return std::make_shared<UsbExecutor>(requests_);
}

UsbExecutor::UsbExecutor(CmdSender requests) : requests_(std::move(requests)) {}

asio::awaitable<pellmora::Status> UsbExecutor::accepts_device(std::string device_uid) {
  // Goes through a Devices request, so asking may also fill the declaration's capabilities; every
  // failure along the way is reported as an unknown device.
  auto channel = pellmora::async::oneshot::channel<std::vector<model::DeviceDecl>>();
  if (post(requests_, cmd::Devices{std::move(channel.first)})) {
    if (auto declared = co_await channel.second.recv()) {
      for (const auto& d : *declared) {
        if (d.device_uid == device_uid) co_return pellmora::Status{};
      }
    }
  }
  co_return pellmora::fail(std::string(command::UNKNOWN_DEVICE));
}

asio::awaitable<std::vector<std::string>> UsbExecutor::supported_instcmds() {
  auto channel = pellmora::async::oneshot::channel<std::vector<std::string>>();
  if (!post(requests_, cmd::Instcmds{std::move(channel.first)})) co_return std::vector<std::string>{};
  auto answer = co_await channel.second.recv();
  if (!answer) co_return std::vector<std::string>{};
  co_return std::move(*answer);
}

asio::awaitable<pellmora::Status> UsbExecutor::execute(std::string name) {
  // Separate messages tell a thread that was already gone from one that ended without answering.
  auto channel = pellmora::async::oneshot::channel<pellmora::Status>();
  if (!post(requests_, cmd::Execute{std::move(name), std::move(channel.first)}))
    co_return pellmora::fail("reader worker is gone");
  auto answer = co_await channel.second.recv();
  if (!answer) co_return pellmora::fail("reader worker dropped the request");
  co_return std::move(*answer);
}

asio::awaitable<pellmora::Result<std::optional<std::string>>> UsbExecutor::set_var(std::string name,
                                                                                   std::string value) {
  auto channel = pellmora::async::oneshot::channel<pellmora::Result<std::optional<std::string>>>();
  if (!post(requests_, cmd::SetVar{std::move(name), std::move(value), std::move(channel.first)}))
    co_return pellmora::fail("reader worker is gone");
  auto answer = co_await channel.second.recv();
  if (!answer) co_return pellmora::fail("reader worker dropped the request");
  co_return std::move(*answer);
}

}  // namespace pellmora_agent::source::usb
