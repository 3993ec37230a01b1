#include <pellmora_agent/model/ulid.hpp>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <random>

namespace pellmora_agent::ulid {

std::string make(std::int64_t unix_ms) {
  static constexpr char ALPHABET[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::array<unsigned char, 16> bytes{};
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_ms)) & 0xFFFFFFFFFFFFull;
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  if (::getrandom(bytes.data() + 6, 10, 0) != 10) {
    std::random_device rd;  // getrandom only fails before the kernel's pool is ready
    for (std::size_t i = 6; i < 16; ++i) bytes[i] = static_cast<unsigned char>(rd());
  }
  // 128 bits as 26 base32 digits: two zero bits in front make 130 = 26 x 5.
  auto bit = [&](int i) { return i < 2 ? 0 : (bytes[static_cast<std::size_t>((i - 2) / 8)] >> (7 - (i - 2) % 8)) & 1; };
  std::string out(26, '0');
  for (int d = 0; d < 26; ++d) {
    unsigned digit = 0;
    for (int k = 0; k < 5; ++k) digit = (digit << 1) | static_cast<unsigned>(bit(d * 5 + k));
    out[static_cast<std::size_t>(d)] = ALPHABET[digit];
  }
  return out;
}

}  // namespace pellmora_agent::ulid
