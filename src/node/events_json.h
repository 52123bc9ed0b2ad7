// The JSON text of a node's events, the only form in which the host sees
// them: one compact array, oldest event first, each object's keys in a fixed
// order with "kind" first, byte fields in standard base64, and no nulls.
#pragma once

#include <span>

#include "common/c_text.h"
#include "node/node_event.h"

namespace quendrel::node {

// "[]" for no events. Cannot fail. The text is written where the C
// interface hands it to the host.
CText events_to_json(std::span<const NodeEvent> events);

}  // namespace quendrel::node
