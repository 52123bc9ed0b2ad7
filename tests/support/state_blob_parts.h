// A state blob taken apart into its four sections and its store's records,
// for tests that change a record and put the blob together again.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "mls/storage/key_value_store.h"
#include "session/state_blob.h"

namespace quendrel::testing {

struct StateBlobParts {
  std::array<Bytes, 4> sections;  // store, signer, identity, group id
  mls::KeyValueStore::Map store;

  // Nothing when the bytes are no blob: a section cut short, a store
  // section that does not read.
  static std::optional<StateBlobParts> of(ByteView blob) {
    StateBlobParts p;
    ByteReader r(blob);
    for (Bytes& s : p.sections) {
      uint32_t n = 0;
      if (!r.u32le(n) || !r.copy(n, s)) return std::nullopt;
    }
    auto map = session::parse_store_map(p.sections[0]);
    if (!map.ok()) return std::nullopt;
    p.store = std::move(map).value();
    return p;
  }

  ByteView group_id() const { return sections[3]; }
  // The group's record of this label (keyed by the group id alone).
  Bytes& record(std::string_view label) { return store.at(mls::record_key(label, group_id())); }

  Bytes bytes() const {
    Bytes s = session::write_store_map(store).value();
    ByteWriter w;
    w.u32le(static_cast<uint32_t>(s.size()));
    w.bytes(s);
    for (size_t i = 1; i < sections.size(); ++i) {
      w.u32le(static_cast<uint32_t>(sections[i].size()));
      w.bytes(sections[i]);
    }
    return w.take();
  }
};

}  // namespace quendrel::testing
