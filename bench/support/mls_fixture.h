// What the MLS benchmarks build their groups from: a member with its own
// store, signer and key package, and a fixture step that must not fail.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/result.h"
#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"

namespace quendrel::bench {

// A benchmark's set-up cannot go on without the step's result.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "fixture: %s: %s\n", what, r.error().message.c_str());
    std::abort();
  }
  return std::move(r).value();
}

inline void must(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "fixture: %s: %s\n", what, s.error().message.c_str());
    std::abort();
  }
}

struct Member {
  std::shared_ptr<mls::KeyValueStore> store = std::make_shared<mls::KeyValueStore>();
  mls::SignatureKeyPair signer = mls::SignatureKeyPair::generate();
  mls::KeyPackageBundle kp;
  std::optional<mls::Group> group;

  explicit Member(const std::string& name) {
    mls::store_signer(*store, signer);
    kp = must(mls::build_key_package(signer, mls::Credential::basic(to_bytes(name)), mls::wall_clock_now()),
              "key package");
    mls::store_key_package(*store, kp);
  }
};

inline mls::Welcome welcome_of(const Bytes& msg) {
  return std::get<mls::Welcome>(must(mls::tls::deserialize<mls::MLSMessage>(msg), "welcome").message);
}

}  // namespace quendrel::bench
