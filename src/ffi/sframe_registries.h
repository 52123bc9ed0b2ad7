// The SFrame family's tables: receiving sessions, encryptor handles, and the
// index from (session, sender) to the pair's one encryptor state. Each is
// defined beside the family's exports.
//
// Lock order: the index's mutex may be held while a handle is registered on
// a standing pair (which takes only the registries' free-list mutexes, held
// for one push or pop) and while a new pair's session is looked up again
// before its entry goes in (which takes no mutex); nothing holds a
// registry's mutex while taking the index's.
#pragma once

#include "ffi/registry.h"
#include "sframe/encryptor.h"
#include "sframe/encryptor_index.h"
#include "sframe/session.h"

namespace quendrel::ffi {

// An encryptor handle is its KID and a reference to its pair's state, both
// fixed when the handle is made; the state's own mutex serialises the
// counter and the cipher context that every handle of the pair shares.
template <>
inline constexpr bool kCellLocked<sframe::SFrameEncryptor> = false;

using EncryptorIndex = SideTable<sframe::EncryptorIndexKey, sframe::EncryptorEntry>;

Registry<sframe::SFrameSession>& sframe_session_registry();
Registry<sframe::SFrameEncryptor>& sframe_encryptor_registry();
EncryptorIndex& encryptor_index();

inline CellRef<sframe::SFrameSession> lookup_sframe_session(Handle h) { return sframe_session_registry().lookup(h); }

}  // namespace quendrel::ffi
