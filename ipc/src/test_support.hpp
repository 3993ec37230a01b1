// Helpers for the record tests of this library (and of the agent's cloud
// records): read a record from JSON text, write one to compact text, and run
// tables of reader cases.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora_ipc::testing {

template <class T>
pellmora::json::Read<T> read_text(const std::string& text) {
  auto v = pellmora::json::parse(text);
  if (!v) return std::unexpected(v.error());
  return T::read(*v);
}

template <class T>
std::string write_text(const T& record) {
  std::string out;
  pellmora::json::Writer w(out);
  record.write(w);
  return out;
}

// One reader case: the text, and either "" (reads) or a piece of the error.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;
};

// Runs the cases through `read`, any reader of a text that returns a
// json::Read (a record's own reader, or a whole body's).
template <class Reader>
void expect_reads_with(const std::vector<ReadCase>& cases, Reader&& read) {
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
    } else if (r.has_value()) {
      ADD_FAILURE() << c.name << ": read although it should fail with \"" << c.error << "\"";
    } else {
      EXPECT_NE(r.error().what.find(c.error), std::string::npos)
          << c.name << ": error \"" << r.error().what << "\" lacks \"" << c.error << "\"";
    }
  }
}

template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  expect_reads_with(cases, [](const std::string& text) { return read_text<T>(text); });
}

// Reads what was written and checks the record survives unchanged.
template <class T>
void expect_round_trip(const T& record) {
  const std::string text = write_text(record);
  auto back = read_text<T>(text);
  ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
  EXPECT_EQ(*back, record) << text;
}

}  // namespace pellmora_ipc::testing
