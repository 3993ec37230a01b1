// Parses arbitrary bytes as a report descriptor, then reads and writes every
// capability over a buffer made of the remaining input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <pellmora_agent/usb_reader/hid_descriptor.hpp>
#include <pellmora_agent/usb_reader/hid_report.hpp>

using namespace pellmora_agent::usb_reader::hid;

namespace {

void exercise(const TopLevelCollection& tlc, ReportType type, std::vector<std::uint8_t>& buffer) {
  for (const auto* list : {&tlc.values(type), &tlc.buttons(type)}) {
    for (const Capability& cap : *list) {
      if (!buffer.empty()) buffer[0] = cap.report_id;
      for (std::uint32_t i = 0; i < cap.report_count && i < 4; ++i) {
        auto v = read_field(cap, buffer, i);
        (void)write_field(cap, buffer, v ? *v : 1, i);
      }
      (void)get_usage_value(tlc, type, cap.usage_page, cap.link_collection, cap.usage(), buffer);
      (void)set_usage_value(tlc, type, cap.usage_page, std::nullopt, cap.usage_max, -1, buffer);
      (void)get_usage_value_array(tlc, type, cap.usage_page, std::nullopt, cap.usage(), buffer);
      (void)get_usages(tlc, type, std::nullopt, cap.link_collection, buffer);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two bytes split the input into descriptor and report buffer.
  if (size < 2) return 0;
  const std::size_t split = std::min<std::size_t>(size - 2, (std::size_t{data[0]} << 8 | data[1]));
  auto parsed = parse_report_descriptor({data + 2, split});
  if (!parsed) return 0;
  std::vector<std::uint8_t> buffer(data + 2 + split, data + size);
  for (const auto& tlc : parsed->collections)
    for (ReportType type : {ReportType::Input, ReportType::Output, ReportType::Feature}) exercise(tlc, type, buffer);
  return 0;
}
