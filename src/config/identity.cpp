#include "identity.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "private_file.hpp"
#include <pellmora/json_writer.hpp>

namespace pellmora_agent::identity {

namespace fs = std::filesystem;
namespace json = pellmora::json;
using config::display_path;

std::string to_file_text(const Identity& identity) {
  std::string out = "{\n  \"agent_id\": ";
  json::append_string(out, identity.agent_id);
  out += ",\n  \"client_id\": ";
  json::append_string(out, identity.client_id);
  out += ",\n  \"client_secret\": ";
  json::append_string(out, identity.client_secret);
  out += "\n}";
  return out;
}

json::Read<Identity> parse_identity(std::string_view text) {
  PELLMORA_JTRY(value, json::parse(text));
  PELLMORA_JTRY(obj, json::Object::of(value, "struct Identity"));
  PELLMORA_JTRY(agent_id, obj.get_string("agent_id"));
  PELLMORA_JTRY(client_id, obj.get_string("client_id"));
  PELLMORA_JTRY(client_secret, obj.get_string("client_secret"));
  return Identity{std::move(agent_id), std::move(client_id), std::move(client_secret)};
}

std::string to_string(const Identity& identity) {
  std::string out = "Identity { agent_id: ";
  json::append_string(out, identity.agent_id);
  out += ", client_id: ";
  json::append_string(out, identity.client_id);
  out += ", client_secret: [redacted] }";
  return out;
}

LoadOutcome Identity::load_outcome(const fs::path& path) {
  // Opened once, judged as opened (a file another account could have chosen
  // is refused, never adopted) and read with a bound; a FIFO never blocks.
  auto text = config::files::read_utf8(path, MAX_FILE_BYTES);
  if (!text) {
    if (config::files::found_nothing(text.error(), path)) return Missing{};
    return Unreadable{fmt::format("reading identity file: {}", text.error().render())};
  }
  // The reader's messages say what and where, never the text itself, so the
  // secret cannot leak into this line.
  auto identity = parse_identity(*text);
  if (!identity) return Unreadable{fmt::format("parsing identity file: {}", identity.error().message())};
  return Found{std::move(*identity)};
}

pellmora::Status Identity::save(const Identity& identity, const fs::path& path) {
  const std::string text = to_file_text(identity);
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    if (auto made = config::files::create_private_dirs(folder); !made) {
      return std::unexpected(
          std::move(made).error().context(fmt::format("creating identity directory {}", display_path(folder))));
    }
  }
  if (auto written = config::files::write_new(path, text); !written) {
    return std::unexpected(
        std::move(written).error().context(fmt::format("writing identity file {}", display_path(path))));
  }
  return {};
}

std::optional<std::string> current_user_principal() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
      *found->pw_name != '\0') {
    return std::string(found->pw_name);
  }
  return fmt::format("uid {}", uid);
}

}  // namespace pellmora_agent::identity
