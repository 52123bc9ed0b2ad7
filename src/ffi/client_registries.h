// The registries of the three payload clients (audio, signalling, text).
// Each is defined beside its family's exports.
#pragma once

#include "clients/kwo_client.h"
#include "clients/vux_client.h"
#include "clients/zyn_client.h"
#include "ffi/registry.h"

namespace quendrel::ffi {

Registry<clients::VuxClient>& vux_registry();
Registry<clients::ZynClient>& zyn_registry();
Registry<clients::KwoClient>& kwo_registry();

inline CellRef<clients::VuxClient> lookup_vux_client(Handle h) { return vux_registry().lookup(h); }
inline CellRef<clients::ZynClient> lookup_zyn_client(Handle h) { return zyn_registry().lookup(h); }
inline CellRef<clients::KwoClient> lookup_kwo_client(Handle h) { return kwo_registry().lookup(h); }

}  // namespace quendrel::ffi
