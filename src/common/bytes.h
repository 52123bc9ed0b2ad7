// Owning byte type, secret bytes that wipe themselves, and small helpers
// every module uses to move bytes around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quendrel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* p, size_t n) noexcept;

// Key material: wiped when destroyed, moved from, or reassigned.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(ByteView v) : b_(v.begin(), v.end()) {}
  explicit SecretBytes(Bytes&& v) : b_(std::move(v)) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.wipe(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { wipe(); b_ = o.b_; }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(); b_ = std::move(o.b_); o.wipe(); }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  ByteView view() const { return ByteView(b_); }
  std::span<uint8_t> mut() { return std::span<uint8_t>(b_); }
  uint8_t operator[](size_t i) const { return b_[i]; }
  // A copy that no longer wipes itself; use only where the value is public
  // (for example serialising state that the host must keep as a secret).
  Bytes expose() const { return b_; }
  void wipe() noexcept {
    if (!b_.empty()) secure_wipe(b_.data(), b_.size());
    b_.clear();
  }
  void resize(size_t n) { b_.resize(n); }

 private:
  Bytes b_;
};

// Constant-time equality; sizes are not secret.
bool ct_equal(ByteView a, ByteView b) noexcept;

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline Bytes to_bytes(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}
inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

inline void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

Bytes concat(std::initializer_list<ByteView> parts);

std::string to_hex(ByteView v);
// Lower- or upper-case hex; an odd length or a non-hex digit gives an empty
// result with ok == false.
Bytes from_hex(std::string_view hex, bool* ok = nullptr);

}  // namespace quendrel
