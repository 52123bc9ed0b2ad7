/*
 * Writes and reads a GroupConfig as a fixed run of fields, two one-byte flags around four 32-bit
 * big-endian numbers, in the same order in both directions.
 */
#include "mls/group/config.h"

#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const GroupConfig& v) {
  w.u8(v.accept_public_handshake ? 1 : 0);
  w.u32be(v.padding);
  w.u32be(v.out_of_order_tolerance);
  w.u32be(v.maximum_forward_distance);
  w.u32be(v.resumption_psks_kept);
  w.u8(v.ratchet_tree_extension ? 1 : 0);
}

// Reads in the order encode writes and stops at the first failed read; max_leaf_lifetime is never
// read, so v keeps whatever value it held.
Status decode(ByteReader& r, GroupConfig& v) {
  QTRY(tls::read_presence(r, v.accept_public_handshake));
  QTRY(tls::read_u32(r, v.padding));
  QTRY(tls::read_u32(r, v.out_of_order_tolerance));
  QTRY(tls::read_u32(r, v.maximum_forward_distance));
  QTRY(tls::read_u32(r, v.resumption_psks_kept));
  return tls::read_presence(r, v.ratchet_tree_extension);
}

}  // namespace quendrel::mls
