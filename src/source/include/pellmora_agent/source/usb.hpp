// The device source for a UPS attached by USB.
//
// All HID work happens on one dedicated thread, "usb-reader", which owns the
// device: the asynchronous parts of the agent reach it only through an
// unbounded queue of requests (Cmd), each answered through a one-shot channel.
// The thread serves one request at a time, opens the device on the first
// request that needs it and keeps it open for its life, and ends when the last
// sending end (the source and every executor it handed out) is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/queue.hpp>
#include "source.hpp"
#include <pellmora_agent/usb_reader/hid_backend.hpp>
#include <pellmora_agent/usb_reader/usage_map.hpp>

namespace pellmora_agent::source::usb {

template <class T>
using Reply = pellmora::async::oneshot::Sender<T>;

// One request to the usb-reader thread, with the sending end of its answer.
namespace cmd {
struct Devices {
  Reply<std::vector<model::DeviceDecl>> reply;
};
struct Snapshot {
  std::string device_uid;
  Reply<std::optional<source::Snapshot>> reply;
};
struct Instcmds {
  Reply<std::vector<std::string>> reply;
};
struct Execute {
  std::string name;
  Reply<pellmora::Status> reply;
};
struct SetVar {
  std::string name;
  std::string value;
  Reply<pellmora::Result<std::optional<std::string>>> reply;
};
}  // namespace cmd

using Cmd = std::variant<cmd::Devices, cmd::Snapshot, cmd::Instcmds, cmd::Execute, cmd::SetVar>;
using CmdSender = pellmora::async::queue::Sender<Cmd>;

class UsbSource final : public Source {
 public:
  // The machine's hidraw devices, or the recordings PELLMORA_HID_REPLAY names.
  UsbSource();
  // Starts the usb-reader thread on this backend; touches no device yet.
  // A thread that cannot be started ends the process.
  explicit UsbSource(std::shared_ptr<usb_reader::hid::HidBackend> backend);

  // The declared UPS, or none; empty when the thread is gone.
  asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
  // A fresh reading of the declared UPS when `device_uid` is its uid.
  asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) override;
  // A new UsbExecutor on its own sending end.
  std::shared_ptr<command::CommandExecutor> command_executor() override;

 private:
  CmdSender requests_;
};

// Instant commands through the usb-reader thread. The source writes no
// variables: set_var fails with "bad argument" once the device is open.
class UsbExecutor final : public command::CommandExecutor {
 public:
  explicit UsbExecutor(CmdSender requests);

  // The uid of the UPS the source declares now; any other uid, or none
  // declared, fails with "unknown device".
  asio::awaitable<pellmora::Status> accepts_device(std::string device_uid) override;
  asio::awaitable<std::vector<std::string>> supported_instcmds() override;
  // Fails with "device not open", a reader error text, "reader worker is
  // gone" (the thread has ended) or "reader worker dropped the request".
  asio::awaitable<pellmora::Status> execute(std::string name) override;
  asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string name, std::string value) override;

 private:
  CmdSender requests_;
};

// The rules the thread applies, exposed for tests.

// The UPS to declare: the first device of a known UPS vendor, else the first
// with a product string that is not blank; none otherwise.
std::optional<usb_reader::ReaderDevice> choose_ups(const std::vector<usb_reader::ReaderDevice>& devices);
// The serial (already trimmed) is usable as an identity.
bool is_usable_serial(std::string_view trimmed);
// usb:serial:<serial> (identity 1) or usb:<vid>:<pid>:<path> (identity 2), and
// the other fields of the declaration; capabilities and metric caps absent.
model::DeviceDecl declaration_of(const usb_reader::ReaderDevice& device);
// Reader status bits to the system-wide status flags.
std::uint32_t status_flags_of(std::uint32_t reader_bits);
// Rounded half away from zero, clamped to 0..4294967295; not-a-number is 0.
std::uint32_t runtime_seconds(double runtime);
// The snapshot of one poll and the variables read beside it.
Snapshot snapshot_of(const usb_reader::ReaderMetrics& metrics, const std::vector<usb_reader::ReaderVar>& vars);

}  // namespace pellmora_agent::source::usb
