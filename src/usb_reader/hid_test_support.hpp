// Helpers shared by the HID tests: hex text to bytes, the recorded fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora_agent::usb_reader::hid::test {

inline std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(hex)};
  std::string word;
  while (in >> word) {
    const unsigned long v = std::stoul(word, nullptr, 16);
    if (word.size() > 2 || v > 0xFF) throw std::invalid_argument("not one hex byte: " + word);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

inline std::filesystem::path testdata(std::string_view name) {
  return std::filesystem::path(PELLMORA_HID_TESTDATA) / name;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::uint8_t> fixture_descriptor(std::string_view stem) {
  return bytes_of(read_file(testdata(std::string(stem) + ".hex")));
}

// A descriptor written for these tests, with what the recordings lack:
// Push/Pop, a one-byte 0xFF Logical Maximum, a signed field, an Outlet,
// fields at odd bit offsets, an extended usage, status buttons, a usage range,
// an array, and a second top-level collection.
inline constexpr std::string_view SYNTHETIC =
    " 05 84 09 04 a1 01"                                // UPS, application (node 0)
    "  09 1a a1 00"                                     // Input, physical (node 1)
    "    85 01 09 30 75 10 95 01 15 00 27 ff ff 00 00"  // report 1: Voltage, 16 bits, 0..65535
    "    67 21 d1 f0 00 55 07 b1 02"                    //   volt, exponent 7
    "  c0"
    "  09 1c a1 00"                                             // Output, physical (node 2)
    "    a4 85 02 09 35 75 08 95 01 15 00 25 ff"                // push; report 2: PercentLoad, max written as 0xFF
    "    65 00 55 00 b1 02 b4"                                  //   no unit; pop
    "    09 30 b1 02"                                           // report 1 again (popped globals): Voltage at bit 24
    "    09 20 a1 00"                                           // Outlet (node 3)
    "      85 03 75 08 15 00 26 ff 00 65 00 55 00 09 58 b1 02"  // report 3: Test
    "      75 10 15 ff 26 ff 7f 09 57 b1 02"                    //   DelayBeforeShutdown, signed -1..32767
    "      75 08 15 01 25 03 09 5a b1 02"                       //   AudibleAlarmControl 1..3
    "    c0"
    "  c0"
    "  85 04 15 00 27 ff ff ff 00"                                           // report 4, odd offsets
    "  75 03 09 40 b1 02"                                                    //   3 bits at 8
    "  75 0d 09 41 b1 02"                                                    //   13 bits at 11
    "  75 18 0b 66 00 85 00 b1 02"                                           //   extended 0x85:0x66, 24 bits at 24
    "  75 07 09 43 b1 02"                                                    //   7 bits at 48
    "  09 02 a1 02"                                                          // PresentStatus, logical (node 4)
    "    85 05 05 85 09 d0 09 44 09 45 09 42 75 01 95 04 15 00 25 01 b1 02"  // 4 status buttons
    "    95 04 b1 03"                                                        //   padding
    "    05 84 19 61 29 64 95 04 b1 02"                                      //   buttons 0x84:0x61..0x64
    "    95 04 b1 03"                                                        //   padding
    "  c0"
    "  85 06 05 85 19 40 29 45 75 08 95 02 15 01 25 06 81 00"  // input 6: array of 0x85:0x40..0x45
    " c0"
    " 05 01 09 06 a1 01 85 07 05 07 19 e0 29 e7 75 01 95 08 81 02 c0";  // a keyboard

}  // namespace pellmora_agent::usb_reader::hid::test
