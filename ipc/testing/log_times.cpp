#include <pellmora_ipc/testing/log_times.hpp>

#include <regex>
#include <sstream>

namespace pellmora_ipc::testing {

namespace {

std::optional<double> time_of(const std::string& log, const std::string& what) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(what) == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(T(\d\d):(\d\d):(\d\d\.\d+)Z)"))) return std::nullopt;
    return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> seconds_between(const std::string& log, const std::string& a, const std::string& b) {
  const auto ta = time_of(log, a);
  const auto tb = time_of(log, b);
  if (!ta || !tb) return std::nullopt;
  return *tb - *ta;
}

}  // namespace pellmora_ipc::testing
