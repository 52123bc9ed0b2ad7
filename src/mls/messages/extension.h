// Extensions travel as (type, opaque data); their contents are decoded by
// whoever understands the type, so unknown types pass through untouched.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/credential.h"
#include "mls/messages/enums.h"

namespace quendrel::mls {

struct Extension {
  uint16_t type = 0;
  Bytes data;
  friend bool operator==(const Extension&, const Extension&) = default;
};

using ExtensionList = std::vector<Extension>;

void encode(ByteWriter& w, const Extension& v);
Status decode(ByteReader& r, Extension& v);
void encode(ByteWriter& w, const ExtensionList& v);
// At most kMaxExtensionsPerList entries: a longer list is refused with
// `too_many` (one of the texts in mls/limits.h, naming whose list it is)
// while it is read, before any entry is kept.
Status decode(ByteReader& r, ExtensionList& v, std::string_view too_many);
// Bytes of the list's encoding, counted without writing it.
uint64_t encoded_size(const ExtensionList& v);

// The first extension of the given type, or nullptr.
const Extension* find_extension(const ExtensionList& list, uint16_t type);
// True when some type occurs twice (RFC 9420 forbids it in every list).
bool has_duplicate_extension(const ExtensionList& list);

// Bodies of the extension types that RFC 9420 defines (other than the
// ratchet tree, which is a RatchetTree, and application_id, opaque<V>).
struct RequiredCapabilities {
  std::vector<uint16_t> extension_types;
  std::vector<uint16_t> proposal_types;
  std::vector<uint16_t> credential_types;
  friend bool operator==(const RequiredCapabilities&, const RequiredCapabilities&) = default;
};
void encode(ByteWriter& w, const RequiredCapabilities& v);
Status decode(ByteReader& r, RequiredCapabilities& v);

struct ExternalPub {
  Bytes external_pub;
  friend bool operator==(const ExternalPub&, const ExternalPub&) = default;
};
void encode(ByteWriter& w, const ExternalPub& v);
Status decode(ByteReader& r, ExternalPub& v);

struct ExternalSender {
  Bytes signature_key;
  Credential credential;
  friend bool operator==(const ExternalSender&, const ExternalSender&) = default;
};
using ExternalSenders = std::vector<ExternalSender>;
void encode(ByteWriter& w, const ExternalSender& v);
Status decode(ByteReader& r, ExternalSender& v);
void encode(ByteWriter& w, const ExternalSenders& v);
Status decode(ByteReader& r, ExternalSenders& v);
// That `data` is one ExternalSenders list and nothing more, read one sender
// at a time without keeping the list: a list of empty senders would cost
// many times its bytes held whole.
Status check_external_senders(ByteView data);

// uint16 lists shared by Capabilities and RequiredCapabilities: at most
// kMaxCapabilityEntries entries, refused with `too_many` as for extensions.
void write_u16_list(ByteWriter& w, const std::vector<uint16_t>& v);
Status read_u16_list(ByteReader& r, std::vector<uint16_t>& v, std::string_view too_many);

}  // namespace quendrel::mls
