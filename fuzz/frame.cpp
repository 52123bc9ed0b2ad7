// decode_frame on arbitrary bytes: it must fail cleanly or return an
// envelope that encodes and decodes back to itself. Beside it, the receiving
// node's decode_frame_view must give the same outcome on every input, and on
// the envelope re-encoded as a node writes it (which its short reader takes,
// viewing the input); and writing an envelope around its payload's place must
// give encode_frame's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/envelope.h"

namespace {

using namespace quendrel;
using node::FrameEnvelope;
using node::FrameView;

bool same(const FrameView& a, const FrameEnvelope& b) {
  return a.v == b.v && std::ranges::equal(a.gid, b.gid) && a.ep == b.ep && a.tid == b.tid && a.st == b.st &&
         a.sid == b.sid && a.fl == b.fl && a.seq == b.seq && a.psz == b.psz && std::ranges::equal(a.pl, b.pl) &&
         a.pf == b.pf;
}

bool inside(ByteView part, ByteView whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// decode_frame_view against decode_frame's outcome on the same bytes.
void agree(ByteView input, const Result<FrameEnvelope>& general) {
  FrameEnvelope storage;
  Result<FrameView> view = node::decode_frame_view(input, storage);
  if (view.ok() != general.ok()) std::abort();
  if (!general.ok()) {
    if (view.error().message != general.error().message) std::abort();
    return;
  }
  if (!same(*view, *general)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  auto decoded = node::decode_frame(input);
  agree(input, decoded);
  if (!decoded.ok()) {
    if (decoded.error().message.rfind("CBOR decode: ", 0) != 0) std::abort();
    return 0;
  }
  const Bytes wire = node::encode_frame(*decoded);
  auto again = node::decode_frame(wire);
  if (!again.ok() || !(*again == *decoded)) std::abort();
  agree(wire, again);
  FrameEnvelope storage;
  auto view = node::decode_frame_view(wire, storage);
  if (!inside(view->pl, wire) || !inside(view->gid, wire)) std::abort();

  Bytes written(node::frame_size(node::view_of(*decoded), decoded->pl.size()));
  std::span<uint8_t> place = node::write_frame(written, node::view_of(*decoded), decoded->pl.size());
  if (place.size() != decoded->pl.size()) std::abort();
  std::copy(decoded->pl.begin(), decoded->pl.end(), place.begin());
  if (written != wire) std::abort();
  return 0;
}
