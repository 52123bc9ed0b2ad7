// The settings a group runs with. Every group this library makes or joins
// uses the defaults; the wire-format policy and the leaf lifetime bound can
// be widened only for reading published test traffic, which sends
// handshakes in the clear and predates the bound.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/result.h"
#include "mls/limits.h"

namespace quendrel::mls {

struct GroupConfig {
  // Handshake messages of members are accepted as PrivateMessage only.
  bool accept_public_handshake = false;
  // Padding added to PrivateMessage content.
  uint32_t padding = 0;
  uint32_t out_of_order_tolerance = 5;
  uint32_t maximum_forward_distance = 1000;
  // Resumption PSKs of ended epochs kept for later commits to name.
  uint32_t resumption_psks_kept = 0;
  // Every Welcome carries the ratchet tree in its GroupInfo.
  bool ratchet_tree_extension = true;
  // Longest total lifetime of a key-package leaf (0 takes any). Not part of
  // the stored record: a group loaded from a store always runs with the bound.
  uint64_t max_leaf_lifetime = kMaxLeafLifetime;
  friend bool operator==(const GroupConfig&, const GroupConfig&) = default;
};

void encode(ByteWriter& w, const GroupConfig& v);
Status decode(ByteReader& r, GroupConfig& v);

}  // namespace quendrel::mls
