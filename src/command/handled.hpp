// The signed commands this agent has taken up, kept until each one's
// `not_after` has passed. Held in memory by the command processor and, in an
// enrolled agent, in a small private file beside the identity, so that a
// restart neither carries a command out twice (its acknowledgement lost on
// the way) nor lets a captured command replay until it expires.
//
// Pure data and its file form; the processor does the file work on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pellmora/error.hpp>
#include <pellmora_agent/model/cloud_api.hpp>

namespace pellmora_agent::command::handled {

// "handled-commands.json" in the data folder.
std::filesystem::path file_in(const std::filesystem::path& data_dir);

struct Entry {
  std::string command_id;
  std::int64_t not_after = 0;            // Unix seconds; the entry is dropped once this has passed
  std::optional<model::AckRequest> ack;  // the answer of a command carried out, sent again on a resend
};

class Handled {
 public:
  // More entries than this drop the oldest first: a cloud that signs an
  // endless stream of commands must not grow the file without end.
  static constexpr std::size_t MAX_ENTRIES = 4096;
  // An acknowledgement is kept for a resend only up to this size (its texts
  // come from the cloud); beyond it the entry keeps only the id.
  static constexpr std::size_t MAX_ACK_BYTES = 2048;
  // The largest file serialize() can write: every entry with an id of 128
  // bytes written as \u escapes, a kept acknowledgement and its own keys.
  static constexpr std::size_t MAX_FILE_BYTES = MAX_ENTRIES * (128 * 6 + MAX_ACK_BYTES + 64) + 64;

  const Entry* find(std::string_view command_id) const;
  // Adds the entry, or replaces the one with its id (keeping its place).
  void keep(Entry entry);
  // Drops the entry with that id, if any.
  void forget(std::string_view command_id);
  // Drops every entry whose not_after lies before `now`.
  void prune(std::int64_t now);
  const std::vector<Entry>& entries() const { return entries_; }

  // {"handled":[{"command_id":..,"not_after":..,"ack":{..}},..]}; the ack only when kept.
  std::string serialize() const;
  // The file's text; expired entries are left out, and of an id listed twice
  // the later entry counts. Fails on anything that is not what serialize()
  // writes. Linear in the text.
  static pellmora::Result<Handled> parse(std::string_view text, std::int64_t now);

 private:
  std::vector<Entry> entries_;  // in the order taken up
};

// What reading the file at start gave. Blocking: it runs on the pool.
struct Loaded {
  enum class Problem {
    None,        // read (or no file yet: the first start)
    Unreadable,  // the file could not be read
    Damaged,     // not what serialize() writes
    Oversize,    // larger than MAX_FILE_BYTES: not read, set aside
  };
  Handled handled;
  Problem problem = Problem::None;
  std::string detail;           // the error, or the size found
  std::filesystem::path aside;  // where an oversize file was moved; empty when it could not be
};
Loaded load(const std::filesystem::path& file, std::int64_t now);

// Replaces the file and flushes it and its folder: once this succeeds the
// record outlives a crash or a power cut. Blocking: it runs on the pool.
pellmora::Status save(const std::filesystem::path& file, std::string_view text);

}  // namespace pellmora_agent::command::handled
