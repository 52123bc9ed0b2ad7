/*
 * Encodes extensions as a uint16 type plus opaque data, along with the bodies of the RFC 9420
 * extension types built on them. Lists of extensions and of uint16 capabilities are read with a
 * count bound and an error text the caller chooses. encoded_size predicts a list's byte count from
 * the same prefix rule that tls::vector_size applies, without writing anything.
 */
#include "mls/messages/extension.h"

#include <algorithm>

#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const Extension& v) {
  w.u16be(v.type);
  tls::write_opaque(w, v.data);
}

Status decode(ByteReader& r, Extension& v) {
  QTRY(tls::read_u16(r, v.type));
  return tls::read_opaque(r, v.data);
}

void encode(ByteWriter& w, const ExtensionList& v) {
  tls::write_vector_of(w, v, [](ByteWriter& w2, const Extension& e) { encode(w2, e); });
}

Status decode(ByteReader& r, ExtensionList& v, std::string_view too_many) {
  return tls::read_vector_of(
      r, v, [](ByteReader& r2, Extension& e) { return decode(r2, e); }, kMaxExtensionsPerList, too_many);
}

uint64_t encoded_size(const ExtensionList& v) {
  uint64_t body = 0;
  // Each entry counts as its 2-byte type plus its data with the data's length prefix, and the sum
  // then gets the list's own prefix.
  for (const auto& e : v) body += 2 + tls::vector_size(e.data.size());
  return tls::vector_size(body);
}

const Extension* find_extension(const ExtensionList& list, uint16_t type) {
  // Only the first match is returned, so a list with a repeated type has to be caught by
  // has_duplicate_extension.
  for (const auto& e : list)
    if (e.type == type) return &e;
  return nullptr;
}

bool has_duplicate_extension(const ExtensionList& list) {
  // Sorted types, so a hostile list of thousands costs n log n, not n^2.
  std::vector<uint16_t> types;
  types.reserve(list.size());
  for (const auto& e : list) types.push_back(e.type);
  // After sorting, any repeated type sits next to its twin, so one adjacent_find pass finds it; an
  // empty list yields false.
  std::sort(types.begin(), types.end());
  return std::adjacent_find(types.begin(), types.end()) != types.end();
}

void write_u16_list(ByteWriter& w, const std::vector<uint16_t>& v) {
  tls::write_vector_of(w, v, [](ByteWriter& w2, uint16_t x) { w2.u16be(x); });
}

Status read_u16_list(ByteReader& r, std::vector<uint16_t>& v, std::string_view too_many) {
  return tls::read_vector_of(
      r, v, [](ByteReader& r2, uint16_t& x) { return tls::read_u16(r2, x); }, kMaxCapabilityEntries, too_many);
}

void encode(ByteWriter& w, const RequiredCapabilities& v) {
  write_u16_list(w, v.extension_types);
  write_u16_list(w, v.proposal_types);
  write_u16_list(w, v.credential_types);
}

Status decode(ByteReader& r, RequiredCapabilities& v) {
  // The three lists share one error text, so a refusal does not say which list overflowed.
  QTRY(read_u16_list(r, v.extension_types, kTooManyRequiredCapabilities));
  QTRY(read_u16_list(r, v.proposal_types, kTooManyRequiredCapabilities));
  return read_u16_list(r, v.credential_types, kTooManyRequiredCapabilities);
}

void encode(ByteWriter& w, const ExternalPub& v) { tls::write_opaque(w, v.external_pub); }
Status decode(ByteReader& r, ExternalPub& v) { return tls::read_opaque(r, v.external_pub); }

void encode(ByteWriter& w, const ExternalSender& v) {
  tls::write_opaque(w, v.signature_key);
  encode(w, v.credential);
}

Status decode(ByteReader& r, ExternalSender& v) {
  QTRY(tls::read_opaque(r, v.signature_key));
  return decode(r, v.credential);
}

void encode(ByteWriter& w, const ExternalSenders& v) {
  tls::write_vector_of(w, v, [](ByteWriter& w2, const ExternalSender& e) { encode(w2, e); });
}

Status decode(ByteReader& r, ExternalSenders& v) {
  return tls::read_vector_of(r, v, [](ByteReader& r2, ExternalSender& e) { return decode(r2, e); });
}

Status check_external_senders(ByteView data) {
  ByteReader r(data);
  ByteReader body;
  QTRY(tls::read_vector(r, body));
  // Senders are decoded and counted one at a time instead of being gathered into a list.
  QTRY(tls::count_vector_of<ExternalSender>(body, [](ByteReader& r2, ExternalSender& e) { return decode(r2, e); }));
  // Bytes after the list make the check fail instead of passing unread.
  return tls::expect_end(r);
}

}  // namespace quendrel::mls
