// One member of an MLS group played by the independent ts-mls
// implementation: a driver process (driver.mjs on Node.js) steered over its
// line-oriented JSON protocol. Every call waits for the driver's answer; a
// refused request comes back as an Error naming the member and the request.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "peer_process.h"

namespace quendrel::interop {

// The folder where the set-up script installed the driver and its packages.
std::string ts_mls_dir();

class TsMlsMember {
 public:
  struct CommitOut {
    Bytes commit;                  // PrivateMessage
    std::optional<Bytes> welcome;  // MLSMessage, for add commits
    uint64_t epoch = 0;            // the driver's epoch after committing
  };
  struct Processed {
    std::string kind;  // "commit", "proposal" or "application"
    uint64_t epoch = 0;
    bool removed = false;
  };
  struct Member {
    uint32_t leaf_index = 0;
    Bytes identity;
    friend bool operator==(const Member&, const Member&) = default;
  };

  // Starts a driver for a member whose basic-credential identity is `name`.
  static Result<std::unique_ptr<TsMlsMember>> start(std::string name);

  const std::string& name() const { return name_; }
  Bytes identity() const { return to_bytes(name_); }

  // The raw request: the driver's results, or its error text.
  Result<nlohmann::json> call(const std::string& op, nlohmann::json args = nlohmann::json::object());

  Result<uint64_t> create_group();
  // A fresh key package as an MLSMessage.
  Result<Bytes> key_package();
  Result<CommitOut> add(const std::vector<Bytes>& key_packages);
  Result<CommitOut> remove(const std::vector<uint32_t>& leaf_indices);
  Result<CommitOut> update();
  // Joins from a Welcome (MLSMessage); returns the own leaf index.
  Result<uint32_t> join(const Bytes& welcome);
  Result<Processed> process(const Bytes& message);
  Result<Bytes> export_secret(const std::string& label, ByteView context, size_t length);
  Result<Bytes> epoch_authenticator();
  Result<uint64_t> epoch();
  Result<std::vector<Member>> members();

 private:
  TsMlsMember(std::string name, std::unique_ptr<PeerProcess> process)
      : name_(std::move(name)), process_(std::move(process)) {}

  std::string name_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace quendrel::interop
