// Text that the C interface hands to the host as it stands. Every event
// queue and every verdict leaves the library as a C string; building the
// text in a std::string and copying it into a new allocation for the host
// would write each character twice. A CText is written in one malloc'd
// buffer that always keeps room for the terminating NUL, and release()
// gives that very buffer away (the host frees it with qel_string_free).
//
//   CText t(64);
//   t.append("[]");
//   char* s = t.release();  // "[]", NUL-terminated; t is empty again
//
// Exhausted memory ends the process, as everywhere in the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendrel {

class CText {
 public:
  CText() = default;
  // Room for `reserve` characters before the buffer has to grow.
  explicit CText(size_t reserve) { this->reserve(reserve); }
  CText(CText&& o) noexcept;
  CText& operator=(CText&& o) noexcept;
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;
  ~CText();

  void reserve(size_t n) {
    if (n > cap_) grow_to(n);
  }
  // Appends n characters whose values the caller writes at the pointer.
  char* extend(size_t n) {
    if (cap_ - size_ < n) grow_to(size_ + n);
    char* at = data_ + size_;
    size_ += n;
    return at;
  }
  void append(std::string_view s);
  void push_back(char c) { *extend(1) = c; }
  // Shortens the text to n characters, or extends it as extend() does.
  void resize(size_t n) {
    if (n > size_) {
      extend(n - size_);
    } else {
      size_ = n;
      if (nul_free_ > n) nul_free_ = n;
    }
  }
  // The writer's word that the text as it stands holds no NUL (a JSON
  // writer, whose every byte below 0x20 is escaped): release() then looks
  // only at what is appended after. Looking through the whole text cost a
  // tenth of a frame's JSON text at 160 bytes and more at 1200.
  void vouch_no_nul() { nul_free_ = size_; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data_, size_); }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const CText& a, std::string_view b) { return a.view() == b; }
  // For test failure messages and the like, into any output stream.
  template <class Stream>
  friend Stream& operator<<(Stream& os, const CText& t) {
    return os << t.view();
  }

  // The text as a new C string that the caller owns: NUL-terminated, every
  // NUL inside the text replaced by '?', so the C string's length is the
  // text's (the part vouched for by vouch_no_nul() is taken as it stands).
  // Never NULL. The CText is empty afterwards.
  char* release();

 private:
  // At least n characters of room (and one more for the NUL), growing by
  // doubling.
  void grow_to(size_t n);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;  // characters of room, the NUL's byte not counted
  size_t nul_free_ = 0;  // leading characters vouched to hold no NUL
};

}  // namespace quendrel
