// The transcript hashes that chain every commit of a group's history, and
// the confirmation tag that proves both sides reached the same epoch.
//
// A commit moves them in this order: the confirmed hash from the previous
// interim hash and the signed commit; the new epoch's key schedule (whose
// GroupContext carries the confirmed hash); the confirmation tag under the
// new confirmation key; then the interim hash from the tag.
#pragma once

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/enums.h"
#include "mls/messages/framed_content.h"

namespace quendrel::mls {

// Hash(interim_before || ConfirmedTranscriptHashInput); fails only where
// the commit could not be encoded (nor signed, nor verified).
Result<Bytes> next_confirmed_transcript_hash(ByteView interim_before, WireFormat wire_format,
                                             const FramedContent& commit, ByteView signature);

// Hash(confirmed || InterimTranscriptHashInput), the input being the
// confirmation tag as a MAC<V>.
Bytes next_interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

// MAC(confirmation_key, confirmed_transcript_hash).
Bytes make_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
// Compares in constant time.
bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                             ByteView tag);

}  // namespace quendrel::mls
