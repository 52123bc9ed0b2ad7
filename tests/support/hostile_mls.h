// Hostile input for the MLS functions of the C interface: the shapes that
// once cost hundreds of bytes of memory per byte of input or ended the
// process, and the worst-packed lists each function reads, about 1 MiB each
// where the shape has a size of its own. Each input comes with the sessions
// it is aimed at, made beforehand, so that running it measures only the
// call. Shared by the memory test (tests/mls_memory) and its benchmark.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace quendrel::testing {

struct HostileInput {
  std::string name;
  std::string entry;  // the C function it goes to
  ByteView bytes;     // what the host passes in
  // What the call must leave in the last error: its start, or empty when the
  // input is one to accept.
  std::string error;
  // Calls the C function on `bytes` once; true when the call failed.
  std::function<bool()> run;
  // The bytes and the sessions the input is aimed at.
  std::shared_ptr<void> keep;
};

std::vector<HostileInput> hostile_mls_inputs();

// Proposals of one shape that a member sends another, more than the
// receiver's proposal queue takes in one epoch.
struct ProposalFlood {
  std::string name;
  uint32_t receiver = 0;  // the session that qel_mls_process_message is given them
  std::vector<Bytes> messages;
  std::shared_ptr<void> keep;  // the sessions
};

std::vector<ProposalFlood> proposal_floods();

}  // namespace quendrel::testing
