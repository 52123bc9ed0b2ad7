/*
 * Implements CText's buffer handling: moves hand the malloc'd buffer over and leave the source
 * empty, growth goes through realloc with one spare byte for the NUL, and release() terminates the
 * text and gives the buffer away.
 */
#include "common/c_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/result.h"

namespace quendrel {

CText::CText(CText&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      nul_free_(std::exchange(o.nul_free_, 0)) {}

CText& CText::operator=(CText&& o) noexcept {
  if (this != &o) {
    // The buffer held so far is freed before the other's is taken; a self-move changes nothing.
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    nul_free_ = std::exchange(o.nul_free_, 0);
  }
  return *this;
}

CText::~CText() { std::free(data_); }

void CText::append(std::string_view s) {
  if (!s.empty()) std::memcpy(extend(s.size()), s.data(), s.size());
}

void CText::grow_to(size_t n) {
  // Near SIZE_MAX / 2, doubling the room or adding the NUL's byte would overflow, so such a
  // request counts as exhausted memory.
  if (n >= SIZE_MAX / 2) fatal("out of memory");
  // With cap_ at 32 and n at 40 the new room is 64; a first growth gets at least 32.
  const size_t cap = std::max({n, 2 * cap_, size_t{32}});
  // One byte more than the room, for the NUL that release() writes.
  char* grown = static_cast<char*>(std::realloc(data_, cap + 1));
  if (grown == nullptr) fatal("out of memory");
  data_ = grown;
  cap_ = cap;
}

char* CText::release() {
  // A CText that never allocated still gets a buffer here, so release() never returns NULL.
  if (data_ == nullptr) grow_to(0);
  // Texts almost never hold a NUL; look for one at memchr's speed first.
  char* const unvouched = data_ + nul_free_;
  const size_t left = size_ - nul_free_;
  // Only the unvouched tail is scanned, and the replacing pass runs only when memchr found a NUL
  // there.
  if (left != 0 && std::memchr(unvouched, 0, left) != nullptr) std::replace(unvouched, unvouched + left, '\0', '?');
  data_[size_] = '\0';
  // The fields are reset so the CText is empty and its next write allocates anew.
  size_ = 0;
  cap_ = 0;
  nul_free_ = 0;
  return std::exchange(data_, nullptr);
}

}  // namespace quendrel
