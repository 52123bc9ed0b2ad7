// The payload format as the host passes it to a client: any value above 2
// means CBOR, both for the codec and for the envelope's "pf".
#pragma once

#include <cstdint>

#include "clients/wire/payload_format.h"

namespace quendrel::clients {

constexpr PayloadFormat format_from_host(uint8_t format) {
  return format > 2 ? PayloadFormat::kCbor : static_cast<PayloadFormat>(format);
}

}  // namespace quendrel::clients
