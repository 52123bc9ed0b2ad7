/*
 * Tests the frame envelope codec: encode_frame's exact bytes for a worked example, decode_frame on
 * lenient and refused inputs, and agreement between decode_frame and the in-place reader
 * decode_frame_view. Inputs start from example_entries, a list of key/value hex pieces in wire
 * order. The helpers with and without edit that list, and definite_map wraps it in a map head
 * sized by the entry count. expect_view_agrees runs both decoders on the same bytes and compares
 * their outcomes field by field, including error text. write_frame is checked by writing around a
 * reserved payload place and comparing the result with encode_frame.
 */
#include "node/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/cbor_writer.h"

namespace quendrel::node {
namespace {

// Strips spaces only. A bad hex string fails the current test but still returns from_hex's output.
Bytes x(std::string_view spaced) {
  std::string compact;
  for (char ch : spaced) {
    if (ch != ' ') compact.push_back(ch);
  }
  bool ok = false;
  Bytes out = from_hex(compact, &ok);
  EXPECT_TRUE(ok) << spaced;
  return out;
}

Bytes iota(size_t n) {
  Bytes b(n);
  // Byte i holds i cut to eight bits, so buffers longer than 256 repeat. The example's 16- and
  // 20-byte runs match the gid and pl hex below.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// The worked example: v 1, gid 00..0F, ep 6, tid 0, st 1, sid 702, fl 1,
// seq 1, psz 20, a 20-byte pl, pf 0.
FrameEnvelope example() {
  // pf keeps its default. The worked test shows that the encoder then writes no pf entry, which
  // gives the ten-entry map.
  FrameEnvelope e;
  e.v = 1;
  e.gid = iota(16);
  e.ep = 6;
  e.tid = 0;
  e.st = 1;
  e.sid = 702;
  e.fl = 1;
  e.seq = 1;
  e.psz = 20;
  e.pl = iota(20);
  return e;
}

// The example's map entries, key and value, in wire order.
struct Entry {
  std::string key;
  // Holds the key's encoding followed by its value's, spaced for reading and compacted by x when
  // the map is built.
  std::string hex;
};
// The order here is the order encode_frame writes, so definite_map of this list must equal its
// output byte for byte.
std::vector<Entry> example_entries() {
  return {
      {"v", "6176 01"},
      {"gid", "63676964 50 000102030405060708090A0B0C0D0E0F"},
      {"ep", "626570 06"},
      {"tid", "63746964 00"},
      {"st", "627374 01"},
      {"sid", "63736964 1902BE"},
      {"fl", "62666C 01"},
      {"seq", "63736571 01"},
      {"psz", "6370737A 14"},
      {"pl", "62706C 54 000102030405060708090A0B0C0D0E0F10111213"},
  };
}

// Replaces the hex of every entry whose key matches, and returns the list unchanged if none does.
// key itself is never rewritten, so a later with call still finds an entry whose hex now spells
// its key differently. The list is taken by value, so calls can nest.
std::vector<Entry> with(std::vector<Entry> entries, const std::string& key, const std::string& hex) {
  for (auto& e : entries) {
    if (e.key == key) e.hex = hex;
  }
  return entries;
}

// Drops every entry whose key is listed. definite_map sizes the head afterwards, so the entry
// count stays right.
std::vector<Entry> without(std::vector<Entry> entries, std::initializer_list<std::string> keys) {
  std::erase_if(entries, [&](const Entry& e) { return std::find(keys.begin(), keys.end(), e.key) != keys.end(); });
  return entries;
}

// decode_frame_view gives decode_frame's outcome for the same bytes.
void expect_view_agrees(ByteView input, const char* name) {
  // storage must stay alive while the view is read. The in-place test below expects it untouched
  // when gid and pl lie inside the input.
  Result<FrameEnvelope> general = decode_frame(input);
  FrameEnvelope storage;
  Result<FrameView> view = decode_frame_view(input, storage);
  // An ASSERT inside this void helper returns only from the helper, so the caller's loop goes on
  // to its next case.
  ASSERT_EQ(view.ok(), general.ok()) << name;
  if (!general.ok()) {
    EXPECT_EQ(view.error().message, general.error().message) << name;
    return;
  }
  const FrameEnvelope& e = *general;
  const FrameView& f = *view;
  // The scalar fields are compared as one tuple, so a mismatch prints both sides together. gid and
  // pl are compared as bytes because the view holds them as byte views.
  EXPECT_EQ(std::make_tuple(f.v, f.ep, f.tid, f.st, f.sid, f.fl, f.seq, f.psz, f.pf),
            std::make_tuple(e.v, e.ep, e.tid, e.st, e.sid, e.fl, e.seq, e.psz, e.pf))
      << name;
  EXPECT_EQ(to_bytes(f.gid), e.gid) << name;
  EXPECT_EQ(to_bytes(f.pl), e.pl) << name;
}

bool views_input(ByteView part, ByteView input) {
  // True when part lies wholly inside input's range, which shows that the view points into the
  // buffer rather than at a copy.
  return part.data() >= input.data() && part.data() + part.size() <= input.data() + input.size();
}

// Only the map head goes through CborWriter; the entries' bytes are appended raw. This lets any
// key order, unknown key, duplicate or unusual value form reach the decoders.
Bytes definite_map(const std::vector<Entry>& entries) {
  codec::CborWriter w;
  w.map_header(entries.size());
  Bytes out = w.take();
  for (const auto& e : entries) append(out, x(e.hex));
  return out;
}

TEST(FrameEnvelope, WorkedExampleByteForByte) {
  Bytes wire = encode_frame(example());
  // 83 bytes is 1 head byte plus 3, 21, 4, 5, 4, 7, 4, 5, 5 and 24 for the ten entries in order.
  ASSERT_EQ(wire.size(), 83u);
  EXPECT_EQ(to_hex(wire), to_hex(definite_map(example_entries())));
  EXPECT_EQ(wire[0], 0xAA);

  FrameEnvelope with_pf = example();
  with_pf.pf = 2;
  Bytes wire_pf = encode_frame(with_pf);
  EXPECT_EQ(wire_pf[0], 0xAB);
  // A nonzero pf adds one entry after the payload and changes only the head's count from ten to
  // eleven. to_hex writes lowercase, which is why the replaced head is spelled "ab".
  EXPECT_EQ(to_hex(wire_pf), to_hex(wire).replace(0, 2, "ab") + "62706602");

  // Both forms must round-trip, so a frame with no pf entry decodes back to the same default the
  // example holds.
  for (const auto& e : {example(), with_pf}) {
    auto back = decode_frame(encode_frame(e));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, e);
  }
}

TEST(FrameEnvelope, EncodesFullWidthValues) {
  FrameEnvelope e;
  // Each scalar is set to its type's maximum and the payload to 70000 bytes, so the longest
  // integer and length heads are written and read back.
  e.v = 255;
  e.ep = UINT64_MAX;
  e.tid = UINT32_MAX;
  e.st = 255;
  e.sid = UINT32_MAX;
  e.fl = UINT16_MAX;
  e.seq = UINT32_MAX;
  e.psz = 70000;
  e.pl = Bytes(70000, 0x33);
  e.pf = 255;
  auto back = decode_frame(encode_frame(e));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, e);
}

struct Accepted {
  const char* name;
  Bytes input;
  FrameEnvelope want;
};

TEST(FrameEnvelope, DecodesLenientForms) {
  const auto entries = example_entries();
  std::vector<Entry> reversed(entries.rbegin(), entries.rend());
  // An indefinite-length map: a start byte, the same entries, then a break byte, with no entry
  // count anywhere.
  Bytes indefinite = x("BF");
  for (const auto& e : entries) append(indefinite, x(e.hex));
  indefinite.push_back(0xFF);

  FrameEnvelope pf1 = example();
  pf1.pf = 1;
  auto with_pf_first = entries;
  with_pf_first.insert(with_pf_first.begin(), Entry{"pf", "627066 01"});

  // Values the codec leaves for the node to judge.
  FrameEnvelope odd = example();
  odd.v = 2;
  odd.gid = iota(3);
  odd.st = 9;
  odd.psz = 99;
  odd.pf = 7;
  // The with calls nest, each returning an edited copy. Version 2, a three-byte gid, stream type
  // 9, a psz that disagrees with the payload and pf 7 all decode here. Judging these values is
  // left to the node, as the receive tests show.
  auto odd_entries = with(with(with(with(entries, "v", "6176 02"), "gid", "63676964 43 000102"), "st", "627374 09"),
                          "psz", "6370737A 1863");
  odd_entries.push_back({"pf", "627066 07"});

  const Accepted cases[] = {
      {"keys reversed", definite_map(reversed), example()},
      {"pf first", definite_map(with_pf_first), pf1},
      {"byte-string keys", definite_map(with(with(entries, "v", "4176 01"), "pl", "42706C 54 000102030405060708090A0B0C0D0E0F10111213")),
       example()},
      {"indefinite map", indefinite, example()},
      {"long epoch head", definite_map(with(entries, "ep", "626570 1B0000000000000006")), example()},
      {"tags on keys and values", definite_map(with(with(entries, "sid", "C6 63736964 D818 1902BE"), "gid",
                                                     "63676964 C2 50 000102030405060708090A0B0C0D0E0F")),
       example()},
      {"unknown key", definite_map([&] {
         auto more = entries;
         // The unknown key's value is a nested map holding an array and other items. The decoder
         // must pass over the whole value, or its inner items would be read as envelope keys.
         more.insert(more.begin() + 3, Entry{"x", "6178 A2 01 82 F6 F5 6161 C1 1A00010000"});
         return more;
       }()),
       example()},
      {"unchecked values", definite_map(odd_entries), odd},
      {"trailing bytes", [&] {
         Bytes b = definite_map(entries);
         // Bytes after the map's end are ignored, since this case expects example() back
         // unchanged.
         append(b, x("FFFF 00"));
         return b;
       }(),
       example()},
  };
  for (const auto& c : cases) {
    auto got = decode_frame(c.input);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
    // The view reader must agree on every lenient form too, whether or not it can read that form
    // in place.
    expect_view_agrees(c.input, c.name);
  }
}

// What a node writes is read in place; every other form of the same envelope
// (all read by the general decoder) gives the same values.
TEST(FrameEnvelope, ViewOfNodeWrittenFrames) {
  FrameEnvelope with_pf = example();
  with_pf.pf = 2;
  FrameEnvelope empty_payload = example();
  empty_payload.pl.clear();
  empty_payload.psz = 0;
  // Together with the pf and empty-payload cases, this covers the widest ep and seq and a
  // 70000-byte payload, whose length head is longer than the example's.
  FrameEnvelope wide = example();
  wide.ep = UINT64_MAX;
  wide.seq = UINT32_MAX;
  wide.pl = Bytes(70000, 0x33);
  for (const FrameEnvelope& e : {example(), with_pf, empty_payload, wide}) {
    const Bytes wire = encode_frame(e);
    FrameEnvelope storage;
    auto view = decode_frame_view(wire, storage);
    ASSERT_TRUE(view.ok()) << view.error().message;
    // For the node's own encoding, payload and group id must point into wire and storage must stay
    // empty, so nothing is copied.
    EXPECT_TRUE(views_input(view->pl, wire));
    EXPECT_TRUE(views_input(view->gid, wire));
    EXPECT_TRUE(storage.pl.empty() && storage.gid.empty());
    expect_view_agrees(wire, "node-written");
  }

  // Other forms of the same envelope, whichever reader takes them.
  const auto entries = example_entries();
  // Each form below holds the same envelope written another way. The helper demands only that both
  // readers reach the same outcome.
  auto pf_zero = entries;
  pf_zero.push_back({"pf", "627066 00"});
  auto swapped = entries;
  std::swap(swapped[2], swapped[3]);
  Bytes eleven_without_pf = definite_map(entries);
  eleven_without_pf[0] = 0xAB;
  // Raises the head to eleven and appends an unknown entry, so the entry count looks like the pf
  // case while the key is not pf.
  append(eleven_without_pf, x("6178 00"));
  const std::pair<const char*, Bytes> forms[] = {
      {"pf 0 written", definite_map(pf_zero)},
      {"two keys swapped", definite_map(swapped)},
      {"map head in two bytes", [&] {
         Bytes b = definite_map(entries);
         b[0] = 0x0A;
         // Swaps the one-byte head for a two-byte head holding the same count, so the in-place
         // reader meets a head form that encode_frame never writes.
         b.insert(b.begin(), 0xB8);
         return b;
       }()},
      {"eleventh entry not pf", eleven_without_pf},
      {"chunked payload",
       definite_map(with(entries, "pl", "62706C 5F 4A 00010203040506070809 4A 0A0B0C0D0E0F10111213 FF"))},
      {"gid as an array", definite_map(with(entries, "gid", "63676964 90 000102030405060708090A0B0C0D0E0F"))},
      {"text key of two-byte head", definite_map(with(entries, "v", "7801 76 01"))},
  };
  for (const auto& [name, input] : forms) expect_view_agrees(input, name);
}

// Writing the envelope around its payload's place, then the payload, gives
// encode_frame's bytes.
TEST(FrameEnvelope, WrittenAroundThePayload) {
  // encode_frame is the reference. write_frame must lay out everything except the payload and
  // return the span where the payload goes.
  FrameEnvelope with_pf = example();
  with_pf.pf = 2;
  FrameEnvelope sized = example();
  // The sizes 23/24, 255/256 and 65536 fall where a CBOR length head grows, so frame_size and the
  // returned place are checked at each head width.
  for (size_t n : {size_t{0}, size_t{23}, size_t{24}, size_t{255}, size_t{256}, size_t{65536}}) {
    sized.pl = Bytes(n, 0x77);
    for (const FrameEnvelope& e : {example(), with_pf, sized}) {
      // The buffer is sized by frame_size for this payload length, and after the copy it must
      // match encode_frame byte for byte.
      Bytes out(frame_size(view_of(e), e.pl.size()));
      std::span<uint8_t> place = write_frame(out, view_of(e), e.pl.size());
      ASSERT_EQ(place.size(), e.pl.size());
      std::copy(e.pl.begin(), e.pl.end(), place.begin());
      EXPECT_EQ(to_hex(out), to_hex(encode_frame(e))) << n;
    }
  }
}

struct Refused {
  const char* name;
  Bytes input;
  std::string text;
};

TEST(FrameEnvelope, DecodeFailures) {
  const auto entries = example_entries();
  Bytes whole = definite_map(entries);
  auto twice_pf = entries;
  twice_pf.push_back({"pf", "627066 01"});
  twice_pf.push_back({"pf", "627066 1C"});
  // The end-of-input offsets count from the start: empty input ends at 0, and the map cut by its
  // last byte ends at 82, one short of 83. With v and pl both missing, only v is named. A second
  // pf with a malformed value is reported as a duplicate.
  const Refused cases[] = {
      {"empty input", {}, "CBOR decode: unexpected end of input at offset 0"},
      {"ends inside the map", Bytes(whole.begin(), whole.end() - 1), "CBOR decode: unexpected end of input at offset 82"},
      {"v of 256", definite_map(with(entries, "v", "6176 190100")),
       "CBOR decode: invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {"fl of 65536", definite_map(with(entries, "fl", "62666C 1A00010000")),
       "CBOR decode: invalid value: integer `65536`, expected a 16-bit unsigned integer"},
      {"seq of 2^32", definite_map(with(entries, "seq", "63736571 1B0000000100000000")),
       "CBOR decode: invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {"negative seq", definite_map(with(entries, "seq", "63736571 20")), "CBOR decode: unexpected negative integer"},
      {"without pl", definite_map(without(entries, {"pl"})), "CBOR decode: missing field `pl`"},
      {"without v and pl", definite_map(without(entries, {"v", "pl"})), "CBOR decode: missing field `v`"},
      {"pf repeated with a malformed second value", definite_map(twice_pf), "CBOR decode: duplicate field `pf`"},
      {"gid as text", definite_map(with(entries, "gid", "63676964 6161")),
       "CBOR decode: invalid type: text string, expected a byte string"},
  };
  for (const auto& c : cases) {
    auto got = decode_frame(c.input);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message, c.text) << c.name;
    expect_view_agrees(c.input, c.name);
  }
}

// The in-place reader checks every bound itself: each cut of a node-written
// frame, whatever width its values take, meets the same outcome in both
// readers.
TEST(FrameEnvelope, EveryCutOfAWrittenFrameAgrees) {
  // The wide frame moves ep, tid, seq and psz to longer integer heads and adds pf, so the cuts
  // land inside each head width as well as inside the payload.
  FrameEnvelope wide = example();
  wide.ep = UINT64_MAX;
  wide.tid = 70000;
  wide.seq = UINT32_MAX;
  wide.psz = 300;
  wide.pl = Bytes(300, 0x44);
  wide.pf = 2;
  for (const FrameEnvelope& e : {example(), wide}) {
    const Bytes wire = encode_frame(e);
    // n runs from 0 to the full length inclusive, so empty input and the whole frame are checked
    // along with every partial head and value.
    for (size_t n = 0; n <= wire.size(); ++n) {
      const Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
      // The temporary string behind c_str() lives until the end of the full expression, which
      // covers the call.
      expect_view_agrees(cut, ("cut at " + std::to_string(n)).c_str());
    }
  }
}

}  // namespace
}  // namespace quendrel::node
