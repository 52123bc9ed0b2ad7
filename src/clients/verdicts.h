// Each client's accept outcome as its JSON verdict, through the one verdict
// writer of verdict_json.h.
#pragma once


#include "clients/kwo_client.h"
#include "clients/vux_client.h"
#include "clients/zyn_client.h"
#include "common/c_text.h"
#include "common/result.h"

namespace quendrel::clients {

// "status", "source", "seq", "bytes", "reason".
CText vux_verdict(const Result<VuxAccepted>& outcome);
// "status", "signal", "signal_code", "sender", "role_claim", "request_id",
// "reason"; a duplicate reports only its request id.
CText zyn_verdict(const Result<ZynAccepted>& outcome);
// "status", "sender", "message_id", "text", "reason"; "text" is "<binary>"
// for content that is not well-formed UTF-8.
CText kwo_verdict(const Result<KwoAccepted>& outcome);

}  // namespace quendrel::clients
