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
  // The processor never takes up a command with a longer id
  // (MAX_COMMAND_ID_BYTES), so no entry has one.
  static constexpr std::size_t MAX_ID_BYTES = 128;
  // The largest file serialize() writes, and so the most that is read back:
  // MAX_ENTRIES entries, each at its longest. Every term is a bound the
  // writer itself keeps (an id of MAX_ID_BYTES control characters written as
  // \u escapes, a not_after of 19 digits and a sign, a kept acknowledgement of
  // MAX_ACK_BYTES), so no margin is added: a test builds that largest file
  // and holds it to exactly this size, and a change that lengthens an entry
  // fails there rather than setting a good file aside.
  static constexpr std::size_t MAX_ENTRY_BYTES = sizeof R"({"command_id":"")" - 1 + MAX_ID_BYTES * 6 +
                                                 sizeof R"(,"not_after":-9223372036854775808,"ack":})" - 1 +
                                                 MAX_ACK_BYTES;
  static constexpr std::size_t MAX_FILE_BYTES =
      sizeof R"({"handled":[]})" - 1 + MAX_ENTRIES * MAX_ENTRY_BYTES + (MAX_ENTRIES - 1);  // with the commas
  // Bytes alone do not bound what a file costs to read: the tree of a file
  // of tiny entries is some fifteen times its size. An entry the agent
  // writes holds at most 9 values (itself, its id and not_after, the
  // acknowledgement with its status, result, the result's two members and
  // ts_device); 16 leaves room for a result a few members larger, and keeps
  // the tree of any file read to a few megabytes (a file of tiny entries
  // under the byte bound took the agent to 175 MB).
  static constexpr std::size_t MAX_VALUES_PER_ENTRY = 16;
  static constexpr std::size_t MAX_VALUES = 2 + MAX_ENTRIES * MAX_VALUES_PER_ENTRY;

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
    Oversize,    // more than MAX_FILE_BYTES or MAX_VALUES: not read, set aside
  };
  Handled handled;
  Problem problem = Problem::None;
  std::string detail;           // the error, or the size found ("N bytes", "N values")
  std::string limit;            // of an oversize file: the bound it broke, in the same unit
  std::filesystem::path aside;  // where an oversize file was moved; empty when it could not be
};
Loaded load(const std::filesystem::path& file, std::int64_t now);

// Replaces the file and flushes it and its folder: once this succeeds the
// record outlives a crash or a power cut. Blocking: it runs on the pool.
pellmora::Status save(const std::filesystem::path& file, std::string_view text);

}  // namespace pellmora_agent::command::handled
