// The state blob: a session's store, signer, identity and group id as four
// sections, each a 32-bit little-endian length and its bytes. No magic, no
// version: the blob is the host's to keep and to give back unchanged, and a
// checksum at the end of the store section finds where it was not.
//
// Store section: entry count (u32 le), then per entry key length (u32 le),
// key, value length (u32 le), value; then the 8-byte tag "qelstor\x01" and
// SHA-256 of everything before the tag. The checksum finds damage done in
// storage; whoever holds the blob holds its keys, so it protects against no
// one. A section without the tag (written before it came) is read as it
// always was. Signer section: the TLS form of the signature key pair
// (private_key<V>, public_key<V>, scheme u16 be).
#pragma once

#include "common/bytes.h"
#include "common/result.h"
#include "mls/storage/key_value_store.h"

namespace quendrel::session {

// The store section of a map with its checksum, allocated once at its size;
// fails only on a record or a count beyond 32 bits.
Result<Bytes> write_store_map(const mls::KeyValueStore::Map& map);

// The store section read back, its checksum verified first when it has one
// ("damaged state blob (store checksum)"). Bounded by the section's own
// bytes, never by the count it states; a later entry's value wins over an
// earlier one.
Result<mls::KeyValueStore::Map> parse_store_map(ByteView section);

}  // namespace quendrel::session
