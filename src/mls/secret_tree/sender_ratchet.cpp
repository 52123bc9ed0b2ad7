/*
 * Implements one sender's hash chain. For sending, step and next spend generations in order. For
 * receiving, peek works on a copy of the secret to compute a generation's key plus the
 * RatchetAdvance that mark_used applies later. next_ counts up to kSpent; when it gets there the
 * secret is wiped and next fails. Keys passed over within the tolerance wait in skipped_,
 * ascending by generation, until they are used or fall behind.
 */
#include "mls/secret_tree/sender_ratchet.h"

#include <algorithm>
#include <string>

#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

// One past the largest uint32_t generation; next_ reaching it means the ratchet is spent.
constexpr uint64_t kSpent = uint64_t{1} << 32;

Error exhausted() { return make_error("sender ratchet exhausted"); }


// The key and nonce of generation g from its chain secret.
KeyAndNonce key_of(ByteView secret, uint32_t g) {
  KeyAndNonce k;
  k.generation = g;
  k.key = derive_tree_secret(secret, "key", g, kAeadKeySize);
  k.nonce = derive_tree_secret(secret, "nonce", g, kAeadNonceSize);
  return k;
}

}  // namespace

KeyAndNonce SenderRatchet::step() {
  auto g = static_cast<uint32_t>(next_);
  KeyAndNonce k = key_of(secret_.view(), g);
  ++next_;
  // Once generation 2^32 - 1 is handed out, no further chain secret is needed, so the secret is
  // wiped instead of derived.
  if (next_ == kSpent) {
    secret_.wipe();
  } else {
    secret_ = derive_tree_secret(secret_.view(), "secret", g, kHashSize);
  }
  return k;
}

Result<KeyAndNonce> SenderRatchet::next() {
  if (next_ >= kSpent) return exhausted();
  return step();
}

Result<PeekedKey> SenderRatchet::peek(uint32_t generation, const RatchetLimits& limits) const {
  PeekedKey out;
  // A generation behind next_ can be served only from skipped_. Such a key carries no advance, so
  // mark_used just removes it.
  if (generation < next_) {
    auto it = std::find_if(skipped_.begin(), skipped_.end(),
                           [&](const KeyAndNonce& s) { return s.generation == generation; });
    if (it == skipped_.end()) {
      return make_error("generation " + std::to_string(generation) +
                        " is too old for the sender ratchet or already used");
    }
    out.key = *it;
    return out;
  }
  // Here generation is at least next_, so the difference cannot wrap. With next_ at 10 and a
  // distance of 1000, generation 1010 passes and 1011 fails.
  if (generation - next_ > limits.maximum_forward_distance) {
    return make_error("generation " + std::to_string(generation) +
                      " is beyond the sender ratchet's forward distance");
  }
  RatchetAdvance& advance = out.advance.emplace();
  advance.from = next_;
  advance.kept.reserve(std::min<uint64_t>(generation - next_, limits.out_of_order_tolerance));
  SecretBytes secret = secret_;
  for (auto g = static_cast<uint32_t>(next_); g < generation; ++g) {
    // Keys too far behind the new generation to be kept are not derived at
    // all: a message far ahead costs one derivation per step, not three.
    if (generation - g <= limits.out_of_order_tolerance) advance.kept.push_back(key_of(secret.view(), g));
    secret = derive_tree_secret(secret.view(), "secret", g, kHashSize);
  }
  out.key = key_of(secret.view(), generation);
  // Generation 2^32 - 1 has no successor, so advance.secret stays empty, matching the wiped state
  // mark_used produces when next_ becomes kSpent.
  if (uint64_t{generation} + 1 < kSpent) {
    advance.secret = derive_tree_secret(secret.view(), "secret", generation, kHashSize);
  }
  return out;
}

void SenderRatchet::mark_used(uint32_t generation, std::optional<RatchetAdvance> advance,
                              const RatchetLimits& limits) {
  // An advance holds only while the ratchet still stands where the peek found it.
  if (advance && advance->from == next_) {
    // The newest generation moves: keys now too far behind it go.
    std::erase_if(skipped_, [&](const KeyAndNonce& s) {
      // Every skipped generation is below next_, which is at most generation, so this cannot wrap.
      // With generation 20 and tolerance 5, keys below 15 go.
      return generation - s.generation > limits.out_of_order_tolerance;
    });
    // Kept keys start at the old next_, above every key already skipped, so skipped_ stays
    // ascending.
    for (KeyAndNonce& k : advance->kept) skipped_.push_back(std::move(k));
    secret_ = std::move(advance->secret);
    next_ = uint64_t{generation} + 1;
    return;
  }
  if (generation >= next_) {
    // The ratchet moved since the peek, though not past this generation:
    // the steps from where it stands now are derived again.
    auto again = peek(generation, limits);
    if (again.ok() && again->advance) mark_used(generation, std::move(again->advance), limits);
    return;
  }
  // An old key is spent by dropping it from skipped_. If it is already gone, nothing changes.
  std::erase_if(skipped_, [&](const KeyAndNonce& s) { return s.generation == generation; });
}

void SenderRatchet::encode(ByteWriter& w) const {
  w.u64be(next_);
  // A spent ratchet writes an empty secret, which decode requires when next_ equals kSpent.
  tls::write_opaque(w, secret_.view());
  tls::write_vector(w, [&] {
    for (const auto& s : skipped_) {
      w.u32be(s.generation);
      tls::write_opaque(w, s.key.view());
      tls::write_opaque(w, s.nonce.view());
    }
  });
}

Status SenderRatchet::decode(ByteReader& r, SenderRatchet& out) {
  SenderRatchet d;
  QTRY(tls::read_u64(r, d.next_));
  if (d.next_ > kSpent) return tls::bad_vector_length();
  ByteView secret;
  QTRY(tls::read_opaque_view(r, secret));
  if (secret.size() != (d.next_ == kSpent ? 0 : kHashSize)) return tls::bad_vector_length();
  d.secret_ = SecretBytes(secret);
  ByteReader body;
  QTRY(tls::read_vector(r, body));
  while (!body.empty()) {
    KeyAndNonce k;
    ByteView key, nonce;
    QTRY(tls::read_u32(body, k.generation));
    QTRY(tls::read_opaque_view(body, key));
    QTRY(tls::read_opaque_view(body, nonce));
    // Skipped keys must be strictly ascending and below next_: the order that mark_used keeps when
    // it appends kept keys, and the bound that keeps its tolerance check from wrapping.
    bool ascending = d.skipped_.empty() || d.skipped_.back().generation < k.generation;
    if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize || k.generation >= d.next_ ||
        !ascending) {
      return tls::bad_vector_length();
    }
    k.key = SecretBytes(key);
    k.nonce = SecretBytes(nonce);
    d.skipped_.push_back(std::move(k));
  }
  // out is assigned only after everything has parsed, so a failed decode leaves it unchanged.
  out = std::move(d);
  return {};
}

}  // namespace quendrel::mls
