// Helpers shared by the node tests: nodes in one group, and the JSON text of
// what a node queued.
#pragma once

#include <string>

#include "node/events_json.h"
#include "node/node.h"

namespace quendrel::node::testing {

inline GroupId test_group_id() {
  GroupId g;
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(0xA0 + i);
  return g;
}

// Takes every queued event as the host would see it.
inline std::string drain(Node& n) { return events_to_json(n.take_events()).str(); }

// An ACTIVE node at the given epoch, its bootstrap events already taken.
inline Node active_node(uint32_t node_id, uint64_t epoch = 0) {
  Node n(node_id, test_group_id());
  n.bootstrap_creator(epoch);
  (void)n.take_events();
  return n;
}

inline std::string state_changed(const char* from, const char* to) {
  return std::string(R"({"kind":"state_changed","from":")") + from + R"(","to":")" + to + R"("})";
}

}  // namespace quendrel::node::testing
