#include "mls/secret_tree/sender_ratchet.h"

#include <algorithm>
#include <string>

#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

constexpr uint64_t kSpent = uint64_t{1} << 32;

Error exhausted() { return make_error("sender ratchet exhausted"); }

}  // namespace

KeyAndNonce SenderRatchet::step() {
  auto g = static_cast<uint32_t>(next_);
  KeyAndNonce k;
  k.generation = g;
  k.key = derive_tree_secret(secret_.view(), "key", g, kAeadKeySize);
  k.nonce = derive_tree_secret(secret_.view(), "nonce", g, kAeadNonceSize);
  ++next_;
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

Result<KeyAndNonce> SenderRatchet::get(uint32_t generation, const RatchetLimits& limits) {
  if (generation >= next_) {
    if (generation - next_ > limits.maximum_forward_distance) {
      return make_error("generation " + std::to_string(generation) +
                        " is beyond the sender ratchet's forward distance");
    }
    while (next_ < generation) {
      KeyAndNonce skipped = step();
      if (generation - skipped.generation <= limits.out_of_order_tolerance) {
        skipped_.push_back(std::move(skipped));
      }
    }
    KeyAndNonce k = step();
    // The newest generation moved: forget keys now too far behind it.
    std::erase_if(skipped_, [&](const KeyAndNonce& s) {
      return generation - s.generation > limits.out_of_order_tolerance;
    });
    return k;
  }
  auto it = std::find_if(skipped_.begin(), skipped_.end(),
                         [&](const KeyAndNonce& s) { return s.generation == generation; });
  if (it == skipped_.end()) {
    return make_error("generation " + std::to_string(generation) +
                      " is too old for the sender ratchet or already used");
  }
  KeyAndNonce k = std::move(*it);
  skipped_.erase(it);
  return k;
}

void SenderRatchet::restore(KeyAndNonce key, const RatchetLimits& limits) {
  if (next_ == 0 || key.generation >= next_) return;
  uint64_t newest = next_ - 1;
  if (newest - key.generation > limits.out_of_order_tolerance) return;
  auto at = std::find_if(skipped_.begin(), skipped_.end(),
                         [&](const KeyAndNonce& s) { return s.generation >= key.generation; });
  if (at != skipped_.end() && at->generation == key.generation) return;
  skipped_.insert(at, std::move(key));
}

void SenderRatchet::encode(ByteWriter& w) const {
  w.u64be(next_);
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
    bool ascending = d.skipped_.empty() || d.skipped_.back().generation < k.generation;
    if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize || k.generation >= d.next_ ||
        !ascending) {
      return tls::bad_vector_length();
    }
    k.key = SecretBytes(key);
    k.nonce = SecretBytes(nonce);
    d.skipped_.push_back(std::move(k));
  }
  out = std::move(d);
  return {};
}

}  // namespace quendrel::mls
