#include "handled.hpp"

#include <algorithm>

#include <pellmora/json.hpp>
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
  if (entry.ack && model::serialize(*entry.ack).size() > MAX_ACK_BYTES) entry.ack.reset();
  for (auto& e : entries_) {
    if (e.command_id == entry.command_id) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
  if (entries_.size() > MAX_ENTRIES) entries_.erase(entries_.begin());
}

void Handled::forget(std::string_view command_id) {
  std::erase_if(entries_, [command_id](const Entry& e) { return e.command_id == command_id; });
}

void Handled::prune(std::int64_t now) {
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
  Handled handled;
  for (auto& e : *read) handled.keep(std::move(e));
  handled.prune(now);
  return handled;
}

}  // namespace pellmora_agent::command::handled
