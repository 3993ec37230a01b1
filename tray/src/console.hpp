// Starting the settings program from the tray's own folder, one at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace pellmora_tray::console {

struct OpenError {
  enum class Kind { NoSelf, Missing, Refused };
  Kind kind;
  std::error_code error;       // NoSelf, Refused
  std::filesystem::path path;  // Missing

  // "cannot locate this executable: …", "<path> is not there",
  // "the system refused to start it: …".
  std::string message() const;
  // The variant and its value: `Missing("/usr/bin/pellmora-settings")`.
  std::string debug() const;
};

// The running executable's path (/proc/self/exe).
std::expected<std::filesystem::path, std::error_code> self_path();
// The settings program next to `executable` ("." when it has no folder).
std::filesystem::path beside(const std::filesystem::path& executable);
// The program file name: Linux programs carry no suffix.
std::string with_extension(std::string_view name);

class ConfigWindow {
 public:
  using Locate = std::function<std::expected<std::filesystem::path, std::error_code>()>;
  ConfigWindow() : ConfigWindow(self_path) {}
  // `locate` finds the tray's own executable; tests point it elsewhere.
  explicit ConfigWindow(Locate locate) : locate_(std::move(locate)) {}
  ~ConfigWindow();
  ConfigWindow(const ConfigWindow&) = delete;
  ConfigWindow& operator=(const ConfigWindow&) = delete;

  // True: started; false: the one started earlier still runs.
  std::expected<bool, OpenError> open();
  // Reaps a child that has ended (asked on every loop pass, so none lingers
  // as a zombie) and tells whether one still runs.
  bool is_open();
  pid_t child() const { return child_; }

 private:
  Locate locate_;
  pid_t child_ = -1;
};

}  // namespace pellmora_tray::console
