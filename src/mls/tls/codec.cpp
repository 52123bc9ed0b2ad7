/*
 * Writes and reads the MLS wire pieces: the variable-length integer that prefixes vectors,
 * fixed-width big-endian integers, opaque byte strings and presence bytes, plus the end-of-input
 * check. Vector prefixes are reserved in the ByteWriter and patched once the length is known. A
 * length above kMaxVarint only sets the writer's failed flag, which finish turns into an error, so
 * writers must end with finish to see it.
 */
#include "mls/tls/codec.h"

namespace quendrel::mls::tls {

namespace {

// Bytes in the shortest prefix for n. Callers check n <= kMaxVarint first, so 4 covers every
// larger case.
size_t varint_size(uint64_t n) {
  if (n < 0x40) return 1;
  if (n < 0x4000) return 2;
  return 4;
}

// Writes n big-endian into `size` bytes at `at`, then ORs in the length marker that read_varint
// reads from the top two bits. For n = 300 and size 2 this gives 0x01 0x2C, then 0x41 0x2C.
void patch_varint(std::span<uint8_t> buf, size_t at, uint64_t n, size_t size) {
  static constexpr uint8_t kPrefix[] = {0, 0x00, 0x40, 0, 0x80};
  for (size_t i = 0; i < size; ++i) buf[at + i] = static_cast<uint8_t>(n >> (8 * (size - 1 - i)));
  buf[at] |= kPrefix[size];
}

}  // namespace

void write_varint(ByteWriter& w, uint64_t n) {
  if (n > kMaxVarint) {
    w.fail();
    return;
  }
  size_t size = varint_size(n);
  size_t at = w.reserve_prefix(size);
  patch_varint(w.written(), at, n, size);
}

void write_opaque(ByteWriter& w, ByteView v) {
  if (v.size() > kMaxVarint) {
    w.fail();
    return;
  }
  write_varint(w, v.size());
  w.bytes(v);
}

size_t begin_vector(ByteWriter& w) { return w.reserve_prefix(1); }

void end_vector(ByteWriter& w, size_t at) {
  // The body is everything written after the one reserved byte.
  uint64_t n = w.size() - at - 1;
  if (n > kMaxVarint) {
    w.fail();
    return;
  }
  size_t size = varint_size(n);
  // A body over 63 bytes needs a wider prefix, so the body is shifted right to make room. A
  // 100-byte body gets one extra zero byte before it.
  if (size > 1) w.insert_zeros(at + 1, size - 1);
  patch_varint(w.written(), at, n, size);
}

Result<Bytes> finish(ByteWriter& w) {
  if (w.failed()) return make_error(std::string(kVectorTooLong));
  return w.take();
}

Status read_u8(ByteReader& r, uint8_t& out) {
  if (!r.u8(out)) return ended_early();
  return {};
}
Status read_u16(ByteReader& r, uint16_t& out) {
  if (!r.u16be(out)) return ended_early();
  return {};
}
Status read_u32(ByteReader& r, uint32_t& out) {
  if (!r.u32be(out)) return ended_early();
  return {};
}
Status read_u64(ByteReader& r, uint64_t& out) {
  if (!r.u64be(out)) return ended_early();
  return {};
}

Status read_varint(ByteReader& r, uint64_t& out) {
  uint8_t first = 0;
  if (!r.peek_u8(first)) return ended_early();
  uint8_t prefix = first >> 6;
  if (prefix == 3) return bad_vector_length();
  size_t size = size_t{1} << prefix;
  // Reads through a copy so that a refused prefix leaves r where it was.
  ByteReader t = r;
  uint64_t v = 0;
  if (!t.uint_be(v, size)) return ended_early();
  v &= (uint64_t{1} << (8 * size - 2)) - 1;
  // Refuses a longer form than needed, such as two bytes carrying 5.
  if (varint_size(v) != size) return bad_vector_length();
  r = t;
  out = v;
  return {};
}

Status read_vector(ByteReader& r, ByteReader& body) {
  uint64_t n = 0;
  QTRY(read_varint(r, n));
  if (!r.sub(n, body)) return ended_early();
  return {};
}

Status read_opaque_view(ByteReader& r, ByteView& out) {
  uint64_t n = 0;
  QTRY(read_varint(r, n));
  if (!r.bytes(n, out)) return ended_early();
  return {};
}

Status read_opaque(ByteReader& r, Bytes& out) {
  ByteView v;
  QTRY(read_opaque_view(r, v));
  out.assign(v.begin(), v.end());
  return {};
}

Status read_fixed(ByteReader& r, size_t n, Bytes& out) {
  if (!r.copy(n, out)) return ended_early();
  return {};
}

Status read_presence(ByteReader& r, bool& present) {
  uint8_t b = 0;
  QTRY(read_u8(r, b));
  if (b > 1) return make_error(std::string(kBadOptional));
  present = b == 1;
  return {};
}

Status expect_end(const ByteReader& r) {
  if (!r.empty()) return left_over();
  return {};
}

}  // namespace quendrel::mls::tls
