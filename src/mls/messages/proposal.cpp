/*
 * Converts each MLS proposal body, and the pre-shared key id it can carry, to and from TLS wire
 * form, and estimates the heap a decoded proposal holds. A Proposal is written as its type
 * followed by the body of whichever variant alternative it holds. Decoding reads and range-checks
 * the type, then dispatches to decode_body for the matching alternative. heap_size walks each
 * alternative's byte strings and lists through the held overloads, and heap_block rounds each
 * allocation.
 */
#include "mls/messages/proposal.h"

#include <algorithm>
#include <type_traits>

#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

// The type picks the branch. An external id writes only psk_id; a resumption id writes usage,
// group id and an 8-byte big-endian epoch. The nonce follows in both cases.
void encode(ByteWriter& w, const PreSharedKeyID& v) {
  tls::write_enum(w, v.type);
  if (v.type == PskType::kExternal) {
    tls::write_opaque(w, v.psk_id);
  } else {
    tls::write_enum(w, v.usage);
    tls::write_opaque(w, v.psk_group_id);
    w.u64be(v.psk_epoch);
  }
  tls::write_opaque(w, v.psk_nonce);
}

// Fields of the branch not taken are never read, so they keep whatever v held before the call.
Status decode(ByteReader& r, PreSharedKeyID& v) {
  // Only types 1 and 2 are accepted; any other value fails before the rest is read.
  QTRY(tls::read_enum(r, v.type, 1, 2));
  if (v.type == PskType::kExternal) {
    QTRY(tls::read_opaque(r, v.psk_id));
  } else {
    QTRY(tls::read_enum(r, v.usage, 1, 3));
    QTRY(tls::read_opaque(r, v.psk_group_id));
    QTRY(tls::read_u64(r, v.psk_epoch));
  }
  return tls::read_opaque(r, v.psk_nonce);
}

void encode(ByteWriter& w, const Add& v) { encode(w, v.key_package); }
Status decode(ByteReader& r, Add& v) { return decode(r, v.key_package); }
void encode(ByteWriter& w, const Update& v) { encode(w, v.leaf_node); }
Status decode(ByteReader& r, Update& v) { return decode(r, v.leaf_node); }
// Remove is a bare 4-byte big-endian leaf index.
void encode(ByteWriter& w, const Remove& v) { w.u32be(v.removed); }
Status decode(ByteReader& r, Remove& v) { return tls::read_u32(r, v.removed); }
void encode(ByteWriter& w, const PreSharedKey& v) { encode(w, v.psk); }
Status decode(ByteReader& r, PreSharedKey& v) { return decode(r, v.psk); }

void encode(ByteWriter& w, const ReInit& v) {
  tls::write_opaque(w, v.group_id);
  w.u16be(v.version);
  w.u16be(v.cipher_suite);
  encode(w, v.extensions);
}

Status decode(ByteReader& r, ReInit& v) {
  QTRY(tls::read_opaque(r, v.group_id));
  QTRY(tls::read_u16(r, v.version));
  QTRY(tls::read_u16(r, v.cipher_suite));
  return decode(r, v.extensions, kTooManyContextExtensions);
}

void encode(ByteWriter& w, const ExternalInit& v) { tls::write_opaque(w, v.kem_output); }
Status decode(ByteReader& r, ExternalInit& v) { return tls::read_opaque(r, v.kem_output); }
void encode(ByteWriter& w, const GroupContextExtensions& v) { encode(w, v.extensions); }
Status decode(ByteReader& r, GroupContextExtensions& v) {
  return decode(r, v.extensions, kTooManyContextExtensions);
}

namespace {

// Worked values: 0 gives 0; 1 gives (1+23)/16*16 = 16, raised to the 32 minimum; 40 gives 63/16*16
// = 48; 100 gives 112.
size_t heap_block(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) / 16 * 16); }

template <class T>
size_t held(const std::vector<T>& v) {
  // Counts capacity, not size, so spare room reserved by the vector is included; a vector with no
  // allocation counts 0.
  return heap_block(v.capacity() * sizeof(T));
}

size_t held(const ExtensionList& v) {
  // The list's own array block, plus one block for each extension's data.
  size_t n = heap_block(v.capacity() * sizeof(Extension));
  for (const auto& e : v) n += held(e.data);
  return n;
}

size_t held(const Credential& v) { return held(v.identity) + held(v.certificates); }

size_t held(const Capabilities& v) {
  return held(v.versions) + held(v.cipher_suites) + held(v.extensions) + held(v.proposals) + held(v.credentials);
}

size_t held(const LeafNode& v) {
  return held(v.encryption_key) + held(v.signature_key) + held(v.credential) + held(v.capabilities) +
         held(v.parent_hash) + held(v.extensions) + held(v.signature);
}

size_t held(const KeyPackage& v) {
  return held(v.init_key) + held(v.leaf_node) + held(v.extensions) + held(v.signature);
}

size_t held(const PreSharedKeyID& v) { return held(v.psk_id) + held(v.psk_group_id) + held(v.psk_nonce); }

}  // namespace

// Fields stored inline, such as ReInit's version and cipher suite, add nothing; only separate
// allocations count.
size_t heap_size(const Proposal& v) {
  return std::visit(
      [](const auto& body) -> size_t {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, Add>) {
          return held(body.key_package);
        } else if constexpr (std::is_same_v<T, Update>) {
          return held(body.leaf_node);
        } else if constexpr (std::is_same_v<T, PreSharedKey>) {
          return held(body.psk);
        } else if constexpr (std::is_same_v<T, ReInit>) {
          return held(body.group_id) + held(body.extensions);
        } else if constexpr (std::is_same_v<T, ExternalInit>) {
          return held(body.kem_output);
        } else if constexpr (std::is_same_v<T, GroupContextExtensions>) {
          return held(body.extensions);
        } else {
          // Remove holds no heap. If the variant gains an alternative without a branch above, this
          // assert fails at compile time.
          static_assert(std::is_same_v<T, Remove>);
          return 0;
        }
      },
      v.body);
}

void encode(ByteWriter& w, const Proposal& v) {
  // type() is the variant index plus one, so the written type always matches the body that
  // follows.
  tls::write_enum(w, v.type());
  std::visit([&](const auto& body) { encode(w, body); }, v.body);
}

namespace {

template <class T>
Status decode_body(ByteReader& r, Proposal& v) {
  // Decoding into a local and moving it in only on success leaves v.body unchanged when decoding
  // fails.
  T body{};
  QTRY(decode(r, body));
  v.body = std::move(body);
  return {};
}

}  // namespace

Status decode(ByteReader& r, Proposal& v) {
  ProposalType type{};
  // Values outside 1..7 fail here, before the switch.
  QTRY(tls::read_enum(r, type, 1, 7));
  switch (type) {
    case ProposalType::kAdd: return decode_body<Add>(r, v);
    case ProposalType::kUpdate: return decode_body<Update>(r, v);
    case ProposalType::kRemove: return decode_body<Remove>(r, v);
    case ProposalType::kPreSharedKey: return decode_body<PreSharedKey>(r, v);
    case ProposalType::kReInit: return decode_body<ReInit>(r, v);
    case ProposalType::kExternalInit: return decode_body<ExternalInit>(r, v);
    case ProposalType::kGroupContextExtensions: return decode_body<GroupContextExtensions>(r, v);
  }
  // Reached only for a value the switch has no case for.
  return tls::undefined_enum();
}

}  // namespace quendrel::mls
