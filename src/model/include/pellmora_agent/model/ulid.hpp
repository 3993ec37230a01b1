// The keys of the items and batches the agent sends to the cloud: ULIDs, which
// sort by the time they were made.
#pragma once

#include <cstdint>
#include <string>

namespace pellmora_agent::ulid {

// A new ULID in its 26-character Crockford base32 form: the millisecond time
// followed by 80 random bits.
std::string make(std::int64_t unix_ms);

}  // namespace pellmora_agent::ulid
