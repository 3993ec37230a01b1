/*
 * Keeps the list of handled commands and its file form: keep, forget and prune edit the list in
 * memory, serialize and parse turn it into JSON and back, and load and save do the blocking file
 * work. load bounds the file by bytes and then by JSON value count before parsing, and moves an
 * oversize file aside. parse applies the same limits keep does, so a loaded list matches one built
 * by keep. save flushes both the file and its folder.
 */
#include "handled.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include <config/private_file.hpp>
#include <pellmora/unique_fd.hpp>

#include <pellmora/json.hpp>
#include <pellmora/json_count.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora_agent::command::handled {

namespace json = pellmora::json;

std::filesystem::path file_in(const std::filesystem::path& data_dir) { return data_dir / "handled-commands.json"; }

const Entry* Handled::find(std::string_view command_id) const {
  for (const auto& e : entries_) {
    if (e.command_id == command_id) return &e;
  }
  return nullptr;
}

void Handled::keep(Entry entry) {
  // An oversized acknowledgement is dropped before storing, so the entry keeps only its id and
  // not_after; a resend of that command then gets a refusal rather than the answer.
  if (entry.ack && model::serialize(*entry.ack).size() > MAX_ACK_BYTES) entry.ack.reset();
  for (auto& e : entries_) {
    if (e.command_id == entry.command_id) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
  // Only a new id can grow the list, so the check follows the append; with MAX_ENTRIES at 4096,
  // the 4097th entry pushes out the first one taken up.
  if (entries_.size() > MAX_ENTRIES) entries_.erase(entries_.begin());
}

void Handled::forget(std::string_view command_id) {
  std::erase_if(entries_, [command_id](const Entry& e) { return e.command_id == command_id; });
}

void Handled::prune(std::int64_t now) {
  // Strictly before: an entry whose not_after equals now is still kept.
  std::erase_if(entries_, [now](const Entry& e) { return e.not_after < now; });
}

std::string Handled::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("handled");
  w.begin_array();
  for (const auto& e : entries_) {
    w.begin_object();
    w.field("command_id", e.command_id);
    w.field("not_after", e.not_after);
    if (e.ack) w.key("ack").raw(model::serialize(*e.ack));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

namespace {

json::Read<model::AckRequest> read_ack(const json::Value& v) {
  PELLMORA_JTRY(object, json::Object::of(v, "struct AckRequest"));
  PELLMORA_JTRY(status, object.get_unsigned<std::uint8_t>("status"));
  PELLMORA_JTRY(result, object.find("result"));
  PELLMORA_JTRY(ts, object.get_string("ts_device"));
  model::AckRequest ack;
  ack.status = static_cast<model::AckStatus>(status);
  if (result != nullptr) ack.result = *result;
  ack.ts_device = std::move(ts);
  return ack;
}

json::Read<Entry> read_entry(const json::Value& v) {
  PELLMORA_JTRY(object, json::Object::of(v, "struct Entry"));
  PELLMORA_JTRY(id, object.get_string("command_id"));
  PELLMORA_JTRY(not_after, object.get_i64("not_after"));
  PELLMORA_JTRY(ack, object.find("ack"));
  Entry entry{std::move(id), not_after, std::nullopt};
  // ack is optional: an entry written without one, because it was over MAX_ACK_BYTES or had no
  // answer yet, reads back with only its id and not_after.
  if (ack != nullptr) {
    PELLMORA_JTRY(read, read_ack(*ack));
    entry.ack = std::move(read);
  }
  return entry;
}

}  // namespace

pellmora::Result<Handled> Handled::parse(std::string_view text, std::int64_t now) {
  auto read = [&]() -> json::Read<std::vector<Entry>> {
    PELLMORA_JTRY(value, json::parse(text));
    PELLMORA_JTRY(object, json::Object::of(value, "struct Handled"));
    PELLMORA_JTRY(list, object.need("handled"));
    return json::read_array<Entry>(*list, read_entry);
  }();
  if (!read) return pellmora::fail(read.error().message());
  // One pass: an id listed again replaces its earlier entry in place, then
  // only the newest MAX_ENTRIES stay, as keep() would have left them.
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& e : *read) {
    // Expired entries are skipped before the duplicate check, so an expired later copy does not
    // replace a live earlier one.
    if (e.not_after < now) continue;
    if (e.ack && model::serialize(*e.ack).size() > MAX_ACK_BYTES) e.ack.reset();
    // at maps an id to its slot in entries: for ids a, b, a the second a overwrites slot 0, giving
    // [a', b], the same order keep would leave.
    if (auto [it, added] = at.try_emplace(e.command_id, entries.size()); !added) {
      entries[it->second] = std::move(e);
    } else {
      entries.push_back(std::move(e));
    }
  }
  if (entries.size() > MAX_ENTRIES) {
    // Drops from the front, so of 5000 live entries the first 904 go and the newest 4096 stay.
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(MAX_ENTRIES));
  }
  Handled handled;
  handled.entries_ = std::move(entries);
  return handled;
}

Loaded load(const std::filesystem::path& file, std::int64_t now) {
  Loaded out;
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) {
    // No file: the first start.
    if (errno != ENOENT) {
      out.problem = Loaded::Problem::Unreadable;
      out.detail = pellmora::fail_errno("open", errno).error().render();
    }
    return out;
  }
  pellmora::UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    out.problem = Loaded::Problem::Unreadable;
    out.detail = pellmora::fail_errno("fstat", errno).error().render();
    return out;
  }
  // Never more than the bound is read: the file may still grow under us.
  std::string text;
  char buf[65536];
  // The size from fstat rejects a file that is already too large without reading it; the loop's
  // own check catches one that grew after fstat.
  bool oversize = static_cast<std::uint64_t>(st.st_size) > Handled::MAX_FILE_BYTES;
  while (!oversize) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.problem = Loaded::Problem::Unreadable;
      out.detail = pellmora::fail_errno("read", errno).error().render();
      return out;
    }
    text.append(buf, static_cast<std::size_t>(n));
    oversize = text.size() > Handled::MAX_FILE_BYTES;
  }
  if (oversize) {
    // The larger of the two sizes is reported, since the read may have stopped partway through a
    // file that kept growing.
    out.detail =
        std::to_string(std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), text.size())) + " bytes";
    out.limit = std::to_string(Handled::MAX_FILE_BYTES) + " bytes";
  } else if (const std::size_t values = json::values_at_most(text); values > Handled::MAX_VALUES) {
    oversize = true;
    out.detail = std::to_string(values) + " values";
    out.limit = std::to_string(Handled::MAX_VALUES) + " values";
  }
  if (oversize) {
    out.problem = Loaded::Problem::Oversize;
    // Kept for whoever wants to look at it; the agent writes its file anew.
    auto aside = file;
    aside += ".rejected";
    // A failed rename leaves aside empty and the file where it was; the outcome is Oversize either
    // way.
    if (::rename(file.c_str(), aside.c_str()) == 0) out.aside = std::move(aside);
    return out;
  }
  auto parsed = Handled::parse(text, now);
  if (!parsed) {
    out.problem = Loaded::Problem::Damaged;
    out.detail = parsed.error().render();
    return out;
  }
  out.handled = std::move(*parsed);
  return out;
}

pellmora::Status save(const std::filesystem::path& file, std::string_view text) {
  auto tmp = file;
  tmp += ".tmp";
  if (auto written = config::files::write_replacing(file, tmp, text); !written) return written;
  // write_replacing only warns when the folder cannot be flushed; here the
  // new name must be on disk before the command it records is carried out.
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const pellmora::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened fails the save just as a failed fsync does.
  if (!dir.valid() || ::fsync(dir.get()) != 0) {
    return std::unexpected(pellmora::fail_errno("fsync", errno).error().context("flushing " + folder.string()));
  }
  return {};
}

}  // namespace pellmora_agent::command::handled
