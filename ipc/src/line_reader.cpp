/*
 * Gives line-reading errors their own std::error_category, so LineErrc codes carry readable
 * messages. It also turns any I/O error code into text: line errors use their own message, end of
 * file reads as end of stream, and everything else goes to the transport's OS text.
 */
#include <pellmora_ipc/line_reader.hpp>

#include <pellmora_ipc/transport.hpp>

namespace pellmora_ipc {

namespace {

class LineCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pellmora_ipc.line"; }
  std::string message(int value) const override {
    switch (static_cast<LineErrc>(value)) {
      case LineErrc::invalid_utf8: return "stream did not contain valid UTF-8";
      case LineErrc::line_too_long: return "line longer than the limit";
      case LineErrc::write_zero: return "failed to write whole buffer";
      case LineErrc::invalid_data: return "invalid data";
    }
    // Reached only for values outside the named LineErrc cases.
    return "line error";
  }
};

}  // namespace

const std::error_category& line_category() {
  static const LineCategory CATEGORY;
  return CATEGORY;
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == line_category()) return ec.message();
  if (ec == asio::error::eof) return "end of stream";
  return transport::os_error_text(ec);
}

}  // namespace pellmora_ipc
