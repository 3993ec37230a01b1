#include <pellmora_agent/usb_reader/recorded_backend.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include <pellmora/thread_safety.hpp>
#include <pellmora_agent/usb_reader/hid_descriptor.hpp>

namespace pellmora_agent::usb_reader::hid {

struct RecordedBackend::State {
  State(HidDeviceInfo device, std::map<std::uint8_t, std::vector<std::uint8_t>> reports)
      : info(std::move(device)), features(std::move(reports)) {}

  pellmora::Mutex mu;
  const HidDeviceInfo info;  // fixed when recorded, so read with or without the lock
  std::map<std::uint8_t, std::vector<std::uint8_t>> features PELLMORA_GUARDED_BY(mu);
};

namespace {

constexpr std::string_view SPACE = " \t\r";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(SPACE);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(SPACE) - b + 1);
}

// '#' starts a comment at the start of a line or after white space, so a
// string such as a serial may still hold a '#'.
std::string_view strip_comment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
  return line;
}

std::optional<std::uint32_t> parse_hex(std::string_view word, std::uint32_t max) {
  if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
  if (word.empty() || word.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 16);
  if (ec != std::errc{} || end != word.data() + word.size() || v > max) return std::nullopt;
  return v;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = s.find_first_not_of(SPACE, pos)) != std::string_view::npos) {
    const std::size_t end = std::min(s.find_first_of(SPACE, pos), s.size());
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> parse_bytes(std::span<const std::string_view> words) {
  std::vector<std::uint8_t> out;
  for (std::string_view w : words) {
    auto b = parse_hex(w, 0xFF);
    if (!b) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

class RecordingParser {
 public:
  explicit RecordingParser(std::string_view file_name) : file_(file_name) { rec_.info.path = std::string(file_name); }

  pellmora::Result<Recording> run(std::string_view text) {
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = std::min(text.find('\n', pos), text.size());
      ++line_no;
      auto status = line(trim(strip_comment(text.substr(pos, nl - pos))));
      if (!status) return std::unexpected(std::move(status.error()).context(fmt::format("{}:{}", file_, line_no)));
      pos = nl + 1;
    }
    return finish();
  }

 private:
  pellmora::Status line(std::string_view line) {
    if (line.empty()) return {};
    const std::size_t cut = std::min(line.find_first_of(SPACE), line.size());
    const std::string_view key = line.substr(0, cut);
    const std::string_view rest = trim(line.substr(cut));
    if (key == "vid" || key == "pid") return id(key, rest);
    if (key == "manufacturer") return text(key, rest, rec_.info.manufacturer);
    if (key == "product") return text(key, rest, rec_.info.product);
    if (key == "serial") return text(key, rest, rec_.info.serial);
    if (key == "descriptor") return descriptor(rest);
    if (key == "feature") return feature(rest);
    return pellmora::fail(fmt::format("unknown item \"{}\"", key));
  }

  pellmora::Status id(std::string_view key, std::string_view rest) {
    auto v = parse_hex(rest, 0xFFFF);
    if (!v) return pellmora::fail(fmt::format("{} must be a hexadecimal number up to ffff", key));
    (key == "vid" ? rec_.info.vendor_id : rec_.info.product_id) = static_cast<std::uint16_t>(*v);
    (key == "vid" ? have_vid_ : have_pid_) = true;
    return {};
  }

  static pellmora::Status text(std::string_view, std::string_view rest, std::string& out) {
    out = std::string(rest);
    return {};
  }

  pellmora::Status descriptor(std::string_view rest) {
    const auto words = words_of(rest);
    auto bytes = parse_bytes(words);
    if (!bytes || bytes->empty()) return pellmora::fail("descriptor takes hexadecimal bytes");
    auto& d = rec_.info.report_descriptor;
    if (d.size() + bytes->size() > MAX_DESCRIPTOR_SIZE)
      return pellmora::fail(fmt::format("descriptor longer than {} bytes", MAX_DESCRIPTOR_SIZE));
    d.insert(d.end(), bytes->begin(), bytes->end());
    return {};
  }

  pellmora::Status feature(std::string_view rest) {
    const auto words = words_of(rest);
    if (words.size() < 2) return pellmora::fail("feature takes a report id and the report bytes");
    auto id = parse_hex(words[0], 0xFF);
    auto bytes = parse_bytes(std::span(words).subspan(1));
    if (!id || !bytes) return pellmora::fail("feature takes hexadecimal bytes");
    if ((*bytes)[0] != *id)
      return pellmora::fail(fmt::format("feature {:02x}: the report must start with its id", *id));
    if (bytes->size() > MAX_REPORT_BYTES) return pellmora::fail(fmt::format("feature {:02x}: report too long", *id));
    if (!rec_.features.emplace(static_cast<std::uint8_t>(*id), std::move(*bytes)).second)
      return pellmora::fail(fmt::format("feature {:02x} is recorded twice", *id));
    return {};
  }

  pellmora::Result<Recording> finish() {
    std::string missing;
    if (!have_vid_)
      missing = "vid";
    else if (!have_pid_)
      missing = "pid";
    else if (rec_.info.report_descriptor.empty())
      missing = "descriptor";
    if (!missing.empty()) return pellmora::fail(fmt::format("{}: no {} line", file_, missing));
    return std::move(rec_);
  }

  std::string file_;
  Recording rec_;
  bool have_vid_ = false;
  bool have_pid_ = false;
};

class RecordedDevice final : public HidDevice {
 public:
  explicit RecordedDevice(std::shared_ptr<RecordedBackend::State> state) : state_(std::move(state)) {}

  HidResult<std::vector<std::uint8_t>> report_descriptor() override {
    pellmora::MutexLock lock(state_->mu);
    return state_->info.report_descriptor;
  }

  HidResult<std::size_t> get_feature(std::span<std::uint8_t> report) override {
    if (report.empty()) return hid_fail(HidErrorKind::BadAnswer, "get feature: empty buffer", EINVAL);
    pellmora::MutexLock lock(state_->mu);
    auto it = state_->features.find(report[0]);
    if (it == state_->features.end())
      return hid_fail(HidErrorKind::BadAnswer, fmt::format("get feature {:#04x}: not in the recording", report[0]),
                      EIO);
    // Like HIDIOCGFEATURE: what does not fit the buffer is cut off.
    const std::size_t n = std::min(report.size(), it->second.size());
    std::copy_n(it->second.begin(), n, report.begin());
    return n;
  }

  HidResult<void> set_feature(std::span<const std::uint8_t> report) override {
    if (report.empty()) return hid_fail(HidErrorKind::BadAnswer, "set feature: empty report", EINVAL);
    pellmora::MutexLock lock(state_->mu);
    state_->features[report[0]].assign(report.begin(), report.end());
    return {};
  }

 private:
  std::shared_ptr<RecordedBackend::State> state_;
};

}  // namespace

pellmora::Result<Recording> parse_recording(std::string_view text, std::string_view file_name) {
  return RecordingParser(file_name).run(text);
}

pellmora::Result<Recording> load_recording(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return pellmora::fail_errno("open " + file.string(), errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return pellmora::fail("read " + file.string());
  return parse_recording(text.str(), file.string());
}

RecordedBackend::RecordedBackend(std::vector<Recording> devices) {
  for (auto& rec : devices) {
    devices_.push_back(std::make_shared<State>(std::move(rec.info), std::move(rec.features)));
  }
}

pellmora::Result<std::shared_ptr<RecordedBackend>> RecordedBackend::from_files(
    const std::vector<std::filesystem::path>& files) {
  std::vector<Recording> recordings;
  for (const auto& file : files) {
    PELLMORA_TRY(rec, load_recording(file));
    recordings.push_back(std::move(rec));
  }
  return std::make_shared<RecordedBackend>(std::move(recordings));
}

std::vector<HidDeviceInfo> RecordedBackend::enumerate() {
  std::vector<HidDeviceInfo> out;
  for (const auto& d : devices_) {
    pellmora::MutexLock lock(d->mu);
    out.push_back(d->info);
  }
  return out;
}

HidResult<std::unique_ptr<HidDevice>> RecordedBackend::open(std::string_view path) {
  for (const auto& d : devices_)
    if (d->info.path == path) return std::make_unique<RecordedDevice>(d);
  return hid_fail(HidErrorKind::DeviceGone, fmt::format("open {}: no such recorded device", path), ENOENT);
}

}  // namespace pellmora_agent::usb_reader::hid
