#include <pellmora/sha256.hpp>

#include <sodium/crypto_hash_sha256.h>

namespace pellmora {

struct Sha256::State {
  crypto_hash_sha256_state ctx;
};

// SHA-256 needs no sodium_init(): it has no run-time choice of implementation.
Sha256::Sha256() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  crypto_hash_sha256_update(&state_->ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_->ctx, out.data());
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
  return out;
}

}  // namespace pellmora
