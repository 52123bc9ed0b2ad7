// What process_message reports for each kind of message a member can send.
// The sender's messages come from a copy of its group loaded from its
// exported store, since the session itself sends only commits.
#include <gtest/gtest.h>

#include "common/byte_reader.h"
#include "mls/forgery.h"
#include "mls/framing/public_message_protection.h"
#include "mls/group/group.h"
#include "session/session_fixture.h"
#include "session/state_blob.h"

namespace quendrel::testing {
namespace {

// The group of a session as its state blob holds it.
mls::Group group_copy(uint32_t h) {
  auto blob = take(qel_mls_export_state(h)).value();
  ByteReader r(blob);
  uint32_t n = 0;
  ByteView store_section, skip, gid;
  EXPECT_TRUE(r.u32le(n) && r.bytes(n, store_section));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(r.u32le(n) && r.bytes(n, skip));
  EXPECT_TRUE(r.u32le(n) && r.bytes(n, gid));
  auto store = std::make_shared<mls::KeyValueStore>();
  store->replace(session::parse_store_map(store_section).value());
  auto loaded = mls::Group::load(store, gid);
  EXPECT_TRUE(loaded.ok() && *loaded);
  return std::move(**loaded);
}

TEST(SessionProcessedKinds, ApplicationProposalAndCommit) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  Bytes kp = key_package_of(b);
  auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome->data(), welcome->size()));
  mls::Group sender = group_copy(a);

  Bytes app = sender.protect_application(Bytes{'h', 'i'}).value();
  EXPECT_EQ(qel_mls_process_message(b, app.data(), app.size()), 2) << last_error();
  EXPECT_EQ(last_error(), "");

  Bytes proposal = sender.propose_update().value();
  EXPECT_EQ(qel_mls_process_message(b, proposal.data(), proposal.size()), 3) << last_error();
  EXPECT_FALSE(with_session(b, [](session::MlsSession& s) { return s.holds_received_commit(); }));
  EXPECT_EQ(qel_mls_epoch(b), 1u);

  // The same application message again is refused by the ratchet.
  EXPECT_EQ(qel_mls_process_message(b, app.data(), app.size()), 0);
  EXPECT_TRUE(starts_with(last_error(), "mls: process: ")) << last_error();
  qel_mls_destroy(a);
  qel_mls_destroy(b);
}

// Anyone may ask to join, so the requests are reported and not kept: forty
// of them, each carrying a key package of 256 KiB, leave the state blob as
// it was.
TEST(SessionProcessedKinds, JoinRequestsOfOutsidersAreNotKept) {
  uint32_t a = create_session("a");
  mls::Group view = group_copy(a);
  size_t before = take(qel_mls_export_state(a))->size();
  for (int i = 0; i < 40; ++i) {
    mls::SignatureKeyPair outsider = mls::SignatureKeyPair::generate();
    mls::KeyPackage kp = mls::test::key_package_with(outsider, [](mls::KeyPackage& k) {
      k.leaf_node.extensions = {mls::Extension{mls::extension_type::kApplicationId, Bytes(256 * 1024, 0x61)}};
    });
    mls::FramedContent fc;
    fc.group_id = view.group_id();
    fc.epoch = view.epoch();
    fc.sender = mls::SenderNewMemberProposal{};
    fc.content = mls::Proposal{mls::Add{kp}};
    auto ac = mls::sign_content(mls::WireFormat::kPublicMessage, fc, outsider.private_key.view(), view.context());
    ASSERT_TRUE(ac.ok());
    auto pub = mls::protect_public(*ac, view.context(), {});
    ASSERT_TRUE(pub.ok()) << pub.error().message;
    mls::MLSMessage m;
    m.message = std::move(pub).value();
    Bytes wire = mls::tls::serialize(m).value();
    EXPECT_EQ(qel_mls_process_message(a, wire.data(), wire.size()), 4) << last_error();
  }
  EXPECT_EQ(take(qel_mls_export_state(a))->size(), before);
  qel_mls_destroy(a);
}

}  // namespace
}  // namespace quendrel::testing
