#include "node/envelope.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "codec/cbor_reader.h"
#include "codec/cbor_record.h"
#include "codec/cbor_writer.h"

namespace quendrel::node {

namespace {

using codec::CborField;
using codec::CborPresence;

constexpr CborField<FrameEnvelope> kEnvelopeFields[] = {
    {"v", &FrameEnvelope::v},
    {"gid", &FrameEnvelope::gid},
    {"ep", &FrameEnvelope::ep},
    {"tid", &FrameEnvelope::tid},
    {"st", &FrameEnvelope::st},
    {"sid", &FrameEnvelope::sid},
    {"fl", &FrameEnvelope::fl},
    {"seq", &FrameEnvelope::seq},
    {"psz", &FrameEnvelope::psz},
    {"pl", &FrameEnvelope::pl},
    {"pf", &FrameEnvelope::pf, CborPresence::kOptional},
};

constexpr size_t kEnvelopeFieldCount = std::size(kEnvelopeFields);
constexpr std::span<const CborField<FrameEnvelope>> kFields(kEnvelopeFields);

// Every frame a node sends is encoded here, so the envelope has an encoder
// of its own instead of the record encoder's walk over a field table (which
// costs more than sealing a small payload): its entries in wire order, once,
// for a sizing pass and a writing pass. The payload is a place whose bytes
// the caller writes (node_send seals straight into it). Inlined into each
// pass, so that the keys' sizes and bytes are constants there: called, the
// sizing pass alone took 8 ns of a 160-byte frame's road.
template <class Out>
[[gnu::always_inline]] inline void put_entries(Out& out, const FrameView& e, size_t payload_size) {
  out.map(e.pf != 0 ? 11 : 10);
  out.uint("v", e.v);
  out.bytes("gid", e.gid);
  out.uint("ep", e.ep);
  out.uint("tid", e.tid);
  out.uint("st", e.st);
  out.uint("sid", e.sid);
  out.uint("fl", e.fl);
  out.uint("seq", e.seq);
  out.uint("psz", e.psz);
  out.place("pl", payload_size);
  if (e.pf != 0) out.uint("pf", e.pf);
}

struct Sizer {
  size_t size = 0;
  void map(size_t n) { size += codec::cbor_head_size(n); }
  void key(std::string_view k) { size += codec::cbor_head_size(k.size()) + k.size(); }
  void uint(std::string_view k, uint64_t v) {
    key(k);
    size += codec::cbor_head_size(v);
  }
  void bytes(std::string_view k, ByteView b) { place(k, b.size()); }
  void place(std::string_view k, size_t n) {
    key(k);
    size += codec::cbor_head_size(n) + n;
  }
};

struct Writer {
  uint8_t* at;
  std::span<uint8_t> payload;
  void map(size_t n) { at += codec::write_cbor_head(at, codec::kCborMap, n); }
  void key(std::string_view k) {
    at += codec::write_cbor_head(at, codec::kCborText, k.size());
    at = std::copy(k.begin(), k.end(), at);
  }
  void uint(std::string_view k, uint64_t v) {
    key(k);
    at += codec::write_cbor_head(at, codec::kCborUnsigned, v);
  }
  void bytes(std::string_view k, ByteView b) {
    key(k);
    at += codec::write_cbor_head(at, codec::kCborBytes, b.size());
    at = std::copy(b.begin(), b.end(), at);
  }
  void place(std::string_view k, size_t n) {
    key(k);
    at += codec::write_cbor_head(at, codec::kCborBytes, n);
    payload = std::span<uint8_t>(at, n);
    at += n;
  }
};

// Per field of kEnvelopeFields: the largest value its width holds, or none
// for a byte string.
constexpr std::array<std::optional<uint64_t>, kEnvelopeFieldCount> kWidthMax = [] {
  std::array<std::optional<uint64_t>, kEnvelopeFieldCount> out{};
  for (size_t i = 0; i < kEnvelopeFieldCount; ++i) {
    switch (kEnvelopeFields[i].member.index()) {
      case 0: out[i] = UINT8_MAX; break;
      case 1: out[i] = UINT16_MAX; break;
      case 2: out[i] = UINT32_MAX; break;
      case 3: out[i] = UINT64_MAX; break;
      default: break;
    }
  }
  return out;
}();

// Every frame a member receives passes here, and the general record decoder
// (a key search per entry, tags, chunks, the payload copied out) costs more
// than opening a small frame. An envelope as a node writes it has its keys in
// wire order, each a text string with a one-byte head, definite lengths and
// no tags; this reader takes exactly that form, every value within its
// field's width, and views the byte strings in the input. Whatever it
// declines (another order or form, a fault) goes to decode_frame, so the
// short road can change no outcome: on the inputs it takes, decode_frame
// reads the same values (fuzz/frame.cpp and the envelope tests compare them).
//
// The entries are read unrolled, each key compared as the fixed bytes of
// its head and characters: a loop over the field table with a width lookup
// per entry took 57 ns of a 160-byte frame's road, about three times this.
template <size_t I>
constexpr auto kEncodedKey = [] {
  constexpr std::string_view k = kEnvelopeFields[I].key;
  std::array<uint8_t, k.size() + 1> out{};
  out[0] = static_cast<uint8_t>(0x60 + k.size());
  for (size_t c = 0; c < k.size(); ++c) out[c + 1] = static_cast<uint8_t>(k[c]);
  return out;
}();

template <class T>
bool same(const uint8_t* a, const uint8_t* b) {
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}

struct EntryReader {
  const uint8_t* at;
  const uint8_t* end;

  size_t left() const { return static_cast<size_t>(end - at); }

  // A definite head of `major` (any width of its argument).
  [[gnu::always_inline]] bool head(uint8_t major, uint64_t& arg) {
    if (at == end) return false;
    const uint8_t initial = *at;
    if (initial >> 5 != major) return false;
    const uint8_t info = initial & 0x1f;
    ++at;
    if (info < 24) {
      arg = info;
      return true;
    }
    if (info > 27) return false;
    // One, two, four or eight bytes, big-endian, each width read as one
    // load: a byte-by-byte loop kept its sum in memory across the bytes.
    switch (info) {
      case 24: return take_be<uint8_t>(arg);
      case 25: return take_be<uint16_t>(arg);
      case 26: return take_be<uint32_t>(arg);
      default: return take_be<uint64_t>(arg);
    }
  }

  template <class T>
  [[gnu::always_inline]] bool take_be(uint64_t& arg) {
    if (left() < sizeof(T)) return false;
    T v;
    std::memcpy(&v, at, sizeof v);
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    at += sizeof(T);
    arg = v;
    return true;
  }

  // Field I's key: its one-byte text head, then its characters.
  template <size_t I>
  bool key() {
    constexpr auto& encoded = kEncodedKey<I>;
    if (left() < encoded.size()) return false;
    // Two to four bytes, compared as one or two loads rather than by a
    // library call or a loop for each of the eleven.
    if constexpr (encoded.size() == 4) {
      if (!same<uint32_t>(at, encoded.data())) return false;
    } else if constexpr (encoded.size() == 3) {
      if (!same<uint16_t>(at, encoded.data()) || at[2] != encoded[2]) return false;
    } else {
      static_assert(encoded.size() == 2);
      if (!same<uint16_t>(at, encoded.data())) return false;
    }
    at += encoded.size();
    return true;
  }

  // Field I's entry, its value into integers[I] or strings[I].
  template <size_t I>
  bool entry(std::array<uint64_t, kEnvelopeFieldCount>& integers,
             std::array<ByteView, kEnvelopeFieldCount>& strings) {
    if (!key<I>()) return false;
    uint64_t arg = 0;
    if constexpr (!kWidthMax[I]) {
      if (!head(codec::kCborBytes, arg) || arg > left()) return false;
      strings[I] = ByteView(at, static_cast<size_t>(arg));
      at += arg;
    } else {
      if (!head(codec::kCborUnsigned, arg) || arg > *kWidthMax[I]) return false;
      integers[I] = arg;
    }
    return true;
  }
};

std::optional<FrameView> read_as_written(ByteView bytes) {
  EntryReader r{bytes.data(), bytes.data() + bytes.size()};
  uint64_t entries = 0;
  // Ten entries, or eleven with "pf", the last field, present.
  if (!r.head(codec::kCborMap, entries) || entries < kEnvelopeFieldCount - 1 || entries > kEnvelopeFieldCount) {
    return std::nullopt;
  }
  std::array<uint64_t, kEnvelopeFieldCount> integers;
  std::array<ByteView, kEnvelopeFieldCount> strings;
  integers.back() = 0;  // "pf" when absent
  const bool required = [&]<size_t... I>(std::index_sequence<I...>) {
    return (r.entry<I>(integers, strings) && ...);
  }(std::make_index_sequence<kEnvelopeFieldCount - 1>{});
  if (!required) return std::nullopt;
  if (entries == kEnvelopeFieldCount && !r.entry<kEnvelopeFieldCount - 1>(integers, strings)) return std::nullopt;
  // The fields in the order of kEnvelopeFields.
  FrameView f;
  f.v = static_cast<uint8_t>(integers[0]);
  f.gid = strings[1];
  f.ep = integers[2];
  f.tid = static_cast<uint32_t>(integers[3]);
  f.st = static_cast<uint8_t>(integers[4]);
  f.sid = static_cast<uint32_t>(integers[5]);
  f.fl = static_cast<uint16_t>(integers[6]);
  f.seq = static_cast<uint32_t>(integers[7]);
  f.psz = static_cast<uint32_t>(integers[8]);
  f.pl = strings[9];
  f.pf = static_cast<uint8_t>(integers[10]);
  return f;
}

}  // namespace

FrameView view_of(const FrameEnvelope& e) {
  return FrameView{e.v, e.gid, e.ep, e.tid, e.st, e.sid, e.fl, e.seq, e.psz, e.pl, e.pf};
}

Bytes encode_frame(const FrameEnvelope& envelope) {
  const FrameView e = view_of(envelope);
  Bytes out(frame_size(e, e.pl.size()));
  std::span<uint8_t> payload = write_frame(out, e, e.pl.size());
  std::copy(e.pl.begin(), e.pl.end(), payload.begin());
  return out;
}

size_t frame_size(const FrameView& e, size_t sealed_size) {
  Sizer sizer;
  put_entries(sizer, e, sealed_size);
  return sizer.size;
}

std::span<uint8_t> write_frame(std::span<uint8_t> out, const FrameView& e, size_t sealed_size) {
  if (out.size() != frame_size(e, sealed_size)) fatal("envelope written into a buffer of another size");
  Writer writer{out.data(), {}};
  put_entries(writer, e, sealed_size);
  return writer.payload;
}

TakenFrame take_frame(OutBuffer& out, size_t prefix, const FrameView& e, size_t sealed_size) {
  const size_t size = prefix + frame_size(e, sealed_size);
  std::span<uint8_t> whole = out.take(size);
  if (whole.size() != size) fatal("envelope written into a buffer of another size");
  Writer writer{whole.data() + prefix, {}};
  put_entries(writer, e, sealed_size);
  return {whole, writer.payload};
}

Result<FrameEnvelope> decode_frame(ByteView bytes) {
  return codec::decode_cbor_record(bytes, kFields);
}

Result<FrameView> decode_frame_view(ByteView bytes, FrameEnvelope& storage) {
  if (std::optional<FrameView> read = read_as_written(bytes)) return *read;
  QTRY_ASSIGN(storage, decode_frame(bytes));
  return view_of(storage);
}

}  // namespace quendrel::node
