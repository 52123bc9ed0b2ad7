/*
 * Tests MLS message framing against published vectors and against deliberate damage, for both
 * PrivateMessage and PublicMessage. Vectors loads one group's context and secrets from the test
 * data, and Pair gives a sender and a receiver separate secret trees built from the same
 * encryption secret, so they start at the same generations but advance independently. Content is
 * signed with sign_content, sealed with protect_private or protect_public, and opened with the
 * matching unprotect call. open_and_spend marks a key used only after a successful open, which is
 * what lets replays fail while damaged copies do not burn a key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "mls/crypto/suite.h"
#include "mls/framing/private_message_protection.h"
#include "mls/framing/public_message_protection.h"
#include "mls/framing/sender_data.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

// The published vectors: a two-leaf group whose member at leaf 1 sends.
struct Vectors {
  // Keeps the first vector object so tests can read per-content fields by name, for example
  // "proposal", "proposal_priv" and "proposal_pub".
  nlohmann::json j;
  GroupContext context;
  Bytes signature_priv, signature_pub, encryption_secret, sender_data_secret, membership_key;

  Vectors() {
    auto all =
        nlohmann::json::parse(quendrel::testing::read_testdata("mls/message-protection.json"));
    // Only the first entry of the array is used; every other field of this struct comes from it.
    j = all.at(0);
    context.cipher_suite = j["cipher_suite"];
    context.group_id = hex(j["group_id"]);
    context.epoch = j["epoch"];
    context.tree_hash = hex(j["tree_hash"]);
    context.confirmed_transcript_hash = hex(j["confirmed_transcript_hash"]);
    signature_priv = hex(j["signature_priv"]);
    signature_pub = hex(j["signature_pub"]);
    encryption_secret = hex(j["encryption_secret"]);
    sender_data_secret = hex(j["sender_data_secret"]);
    membership_key = hex(j["membership_key"]);
  }

  // Builds a fresh tree of two leaves on each call, so each test or each side starts with no
  // generation spent.
  SecretTree tree() const { return SecretTree(encryption_secret, 2); }
  MemberSignatureKey member_key() const {
    // Only leaf 1 has a key; any other leaf yields nullopt, which the receiver reports as a sender
    // that is not a member.
    return [k = signature_pub](uint32_t leaf) -> std::optional<Bytes> {
      if (leaf == 1) return k;
      return std::nullopt;
    };
  }
  SenderSignatureKey sender_key() const {
    // Public messages are looked up by the whole sender value; only SenderMember{1} gets a key, so
    // an external sender finds none.
    return [k = signature_pub](const FramedContent& c) -> std::optional<Bytes> {
      if (c.sender == Sender{SenderMember{1}}) return k;
      return std::nullopt;
    };
  }
  // Frames the content with the vector's group id and epoch and leaf 1 as sender, matching the
  // context the receiver checks against.
  FramedContent framed(Content content) const {
    FramedContent fc;
    fc.group_id = context.group_id;
    fc.epoch = context.epoch;
    fc.sender = SenderMember{1};
    fc.content = std::move(content);
    return fc;
  }
};

template <class T>
T message_of(const Bytes& encoded) {
  // If the variant is not T, the EXPECT records it and std::get then throws, so the test still
  // fails.
  auto m = tls::deserialize<MLSMessage>(encoded);
  EXPECT_TRUE(m.ok()) << m.error().message;
  EXPECT_TRUE(std::holds_alternative<T>(m->message));
  return std::get<T>(m->message);
}

// Lets content be compared by its encoded body, as the PublicMessage check does.
Bytes body_of(const Content& c) {
  ByteWriter w;
  encode_content_body(w, c);
  return w.take();
}

// Opens a PrivateMessage as a receiver that takes its content: the key that
// opened it is spent.
Result<AuthenticatedContent> open_and_spend(const PrivateMessage& pm, PrivateMessageKeys keys,
                                            const GroupContext& context, const MemberSignatureKey& member_key) {
  auto opened = unprotect_private(pm, {keys.secret_tree, keys.sender_data_secret}, context, member_key);
  if (!opened.ok()) return std::move(opened).error();
  // Reached only on success; a refused message leaves its generation unspent, as
  // ReplayOrderAndForgedCopies shows with a damaged copy of m1.
  keys.secret_tree.mark_used(std::move(opened->key));
  return std::move(opened->content);
}

TEST(MessageProtection, OfficialVectors) {
  Vectors v;
  struct Case {
    const char* name;
    ContentType type;
  };
  const Case cases[] = {{"proposal", ContentType::kProposal},
                        {"commit", ContentType::kCommit},
                        {"application", ContentType::kApplication}};
  // Each case decodes the expected content, opens the vector's own messages, then seals fresh
  // content in both wire formats and opens it again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    Bytes expected = hex(v.j[name]);
    Content content;
    {
      // The vectors carry the bare content; application data as raw bytes.
      if (c.type == ContentType::kApplication) {
        content = ApplicationData{expected};
      } else {
        ByteReader r(expected);
        // The bytes must decode fully; r.empty() fails the case if trailing bytes remain.
        ASSERT_TRUE(decode_content_body(r, c.type, content).ok());
        ASSERT_TRUE(r.empty());
      }
    }

    // Their PrivateMessage opens to the content.
    {
      // A fresh tree is needed because opening spends the vector's generation.
      SecretTree tree = v.tree();
      auto pm = message_of<PrivateMessage>(hex(v.j[name + "_priv"]));
      auto opened = open_and_spend(pm, {tree, v.sender_data_secret}, v.context, v.member_key());
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_EQ(opened->content.content, content);
      EXPECT_EQ(opened->content.sender, Sender{SenderMember{1}});
    }
    // Their PublicMessage opens to the content.
    if (c.type != ContentType::kApplication) {
      auto pub = message_of<PublicMessage>(hex(v.j[name + "_pub"]));
      auto opened = unprotect_public(pub, v.context, v.membership_key, v.sender_key());
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_EQ(body_of(opened->content.content), body_of(content));
    }

    // What we protect, a fresh receiver opens; for both wire formats.
    for (WireFormat wf : {WireFormat::kPrivateMessage, WireFormat::kPublicMessage}) {
      if (wf == WireFormat::kPublicMessage && c.type == ContentType::kApplication) continue;
      // The signature binds the wire format, so content signed for one format cannot be sealed in
      // the other (e2, e3 below).
      auto signed_content = sign_content(wf, v.framed(content), v.signature_priv, v.context);
      ASSERT_TRUE(signed_content.ok());
      // protect_private refuses a commit without a confirmation tag; the value is arbitrary and
      // only has to survive the round trip.
      if (c.type == ContentType::kCommit) signed_content->auth.confirmation_tag = Bytes(32, 0xC7);
      // Gives back a value; each branch below overwrites it.
      Result<AuthenticatedContent> back = make_error("not run");
      if (wf == WireFormat::kPrivateMessage) {
        // Separate trees model two members: sealing advances the sender's copy, and opening spends
        // the receiver's.
        SecretTree sender_tree = v.tree(), receiver_tree = v.tree();
        auto pm = protect_private(*signed_content, {sender_tree, v.sender_data_secret});
        ASSERT_TRUE(pm.ok()) << pm.error().message;
        Bytes wire = tls::serialize(MLSMessage{1, *pm}).value();
        back = open_and_spend(message_of<PrivateMessage>(wire),
                                 {receiver_tree, v.sender_data_secret}, v.context, v.member_key());
      } else {
        auto pub = protect_public(*signed_content, v.context, v.membership_key);
        ASSERT_TRUE(pub.ok()) << pub.error().message;
        Bytes wire = tls::serialize(MLSMessage{1, *pub}).value();
        back = unprotect_public(message_of<PublicMessage>(wire), v.context, v.membership_key,
                                v.sender_key());
      }
      ASSERT_TRUE(back.ok()) << back.error().message;
      // Equality covers the framed content and its auth data, so the signature and any
      // confirmation tag must come back unchanged.
      EXPECT_EQ(*back, *signed_content);
    }
  }
}

TEST(MessageProtection, SenderDataKeyVectors) {
  auto cases = nlohmann::json::parse(quendrel::testing::read_testdata("mls/secret-tree.json"));
  for (const auto& c : cases) {
    const auto& sd = c["sender_data"];
    // The key and nonce come from the sender data secret and the ciphertext, and are compared as
    // hex with the vector's.
    SenderDataKey k = derive_sender_data_key(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    EXPECT_EQ(to_hex(k.key.view()), sd["key"]);
    EXPECT_EQ(to_hex(k.nonce.view()), sd["nonce"]);
  }
}

// A sender at leaf 1 of the vector group, and a receiver with its own tree.
struct Pair {
  // v must be declared first: the two trees below are initialised from v.tree(), and members are
  // built in declaration order.
  Vectors v;
  SecretTree sender_tree = v.tree();
  SecretTree receiver_tree = v.tree();

  // padding adds that many bytes to the sealed content; PaddingMustBeZero shows 17 of padding
  // makes the ciphertext exactly 17 bytes longer.
  PrivateMessage send(const std::string& text, size_t padding = 0) {
    auto sc = sign_content(WireFormat::kPrivateMessage, v.framed(ApplicationData{to_bytes(text)}),
                           v.signature_priv, v.context);
    EXPECT_TRUE(sc.ok());
    // Each call takes the next generation of the sender's tree: 0, then 1, and so on.
    auto pm = protect_private(*sc, {sender_tree, v.sender_data_secret}, padding);
    EXPECT_TRUE(pm.ok()) << pm.error().message;
    return *pm;
  }
  Result<AuthenticatedContent> receive(const PrivateMessage& pm) {
    return open_and_spend(pm, {receiver_tree, v.sender_data_secret}, v.context, v.member_key());
  }
};

// Turns a result into one string, either the text or "error: " plus the message, so one comparison
// checks both outcomes.
std::string text_of(const Result<AuthenticatedContent>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  const auto& d = std::get<ApplicationData>(r->content.content).data;
  return std::string(d.begin(), d.end());
}

TEST(MessageProtection, PrivateMessageRefusals) {
  struct Case {
    const char* name;
    std::function<void(PrivateMessage&, GroupContext&)> damage;
    std::string error;
  };
  // Flipping the last ciphertext byte leaves the sender data readable, so the content check fails.
  // Changing the content type alters what the sender data is bound to, so that check fails first.
  // A changed tree hash in the receiver's context breaks only the signature.
  const Case cases[] = {
      {"ciphertext bit", [](PrivateMessage& m, GroupContext&) { m.ciphertext.back() ^= 1; },
       "content: authentication failed"},
      {"sender data bit", [](PrivateMessage& m, GroupContext&) { m.encrypted_sender_data[0] ^= 1; },
       "sender data: authentication failed"},
      {"authenticated data", [](PrivateMessage& m, GroupContext&) { m.authenticated_data = {1}; },
       "content: authentication failed"},
      {"content type",
       [](PrivateMessage& m, GroupContext&) { m.content_type = ContentType::kProposal; },
       "sender data: authentication failed"},
      {"other epoch", [](PrivateMessage& m, GroupContext&) { m.epoch += 1; },
       "message is for epoch 1184275, the group is at epoch 1184274"},
      {"other group", [](PrivateMessage& m, GroupContext&) { m.group_id[0] ^= 1; },
       "message is for another group"},
      {"signed under another context",
       [](PrivateMessage&, GroupContext& c) { c.tree_hash[0] ^= 1; },
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    // A fresh Pair per case keeps one case's damage or spent keys from reaching the next.
    Pair p;
    PrivateMessage pm = p.send("hello");
    // Copied so a case can alter only the receiver's view of the context.
    GroupContext ctx = p.v.context;
    c.damage(pm, ctx);
    auto r =
        open_and_spend(pm, {p.receiver_tree, p.v.sender_data_secret}, ctx, p.v.member_key());
    EXPECT_EQ(text_of(r), "error: " + c.error) << c.name;
  }
}

TEST(MessageProtection, SenderMustBeAMemberWithAValidSignature) {
  Pair p;
  PrivateMessage pm = p.send("hi");
  // A lookup that knows no member at all; the refusal comes before any key is spent.
  auto blank = open_and_spend(pm, {p.receiver_tree, p.v.sender_data_secret}, p.v.context,
                                 [](uint32_t) { return std::nullopt; });
  EXPECT_EQ(text_of(blank), "error: sender leaf 1 is not a member");
  // Refusing the sender left its ratchet untouched.
  EXPECT_EQ(text_of(p.receive(pm)), "hi");

  Pair q;
  // A key that did not sign the message, so the lookup succeeds but the signature check fails.
  auto other_key = crypto::ed25519_public(crypto::ed25519_generate().view());
  auto wrong =
      open_and_spend(q.send("hi"), {q.receiver_tree, q.v.sender_data_secret}, q.v.context,
                        [&](uint32_t) { return std::optional<Bytes>(*other_key); });
  EXPECT_EQ(text_of(wrong), "error: signature verification failed");
}

TEST(MessageProtection, ReplayOrderAndForgedCopies) {
  Pair p;
  // The sends take generations 0, 1 and 2. Opening 2 before 0 shows out-of-order delivery works,
  // and the second copy of 0 is refused as already used.
  PrivateMessage m0 = p.send("zero"), m1 = p.send("one"), m2 = p.send("two");
  EXPECT_EQ(text_of(p.receive(m2)), "two");
  EXPECT_EQ(text_of(p.receive(m0)), "zero");
  EXPECT_EQ(text_of(p.receive(m0)),
            "error: generation 0 is too old for the sender ratchet or already used");

  // A damaged copy of m1 arriving first does not spend m1's key.
  PrivateMessage forged = m1;
  // Flips the top bit of the last byte, which changes only the content ciphertext.
  forged.ciphertext.back() ^= 0x80;
  EXPECT_EQ(text_of(p.receive(forged)), "error: content: authentication failed");
  EXPECT_EQ(text_of(p.receive(m1)), "one");
}

// A sender whose ratchet state was rolled back reuses a generation; the
// random reuse guard still keeps the AEAD nonce, and so the ciphertext, apart.
TEST(MessageProtection, ReuseGuardSeparatesRepeatedGenerations) {
  Pair first, rolled_back;
  PrivateMessage a = first.send("same"), b = rolled_back.send("same");
  EXPECT_NE(a.ciphertext, b.ciphertext);
  // Each receiver opens the other pair's message, so both ciphertexts are valid under the same
  // generation's key.
  EXPECT_EQ(text_of(first.receive(b)), "same");
  EXPECT_EQ(text_of(rolled_back.receive(a)), "same");
}

TEST(MessageProtection, PaddingMustBeZero) {
  Pair p;
  PrivateMessage padded = p.send("pad", 17);
  PrivateMessage plain = p.send("pad");
  EXPECT_EQ(padded.ciphertext.size(), plain.ciphertext.size() + 17);
  EXPECT_EQ(text_of(p.receive(padded)), "pad");

  // The same content with a non-zero byte in its padding, sealed under the
  // next key of the sender's ratchet.
  auto sc = sign_content(WireFormat::kPrivateMessage, p.v.framed(ApplicationData{to_bytes("pad")}),
                         p.v.signature_priv, p.v.context);
  ASSERT_TRUE(sc.ok());
  // The content is encoded with padding, and its last byte is set to 1 so the padding is no longer
  // all zero.
  Bytes body = encode_private_content(sc->content.content, sc->auth, 3).value();
  body.back() = 1;
  // Generations 0 and 1 went to padded and plain; this key is generation 2, which the receiver has
  // not spent.
  auto key = p.sender_tree.next_application_key(LeafIndex(1));
  ASSERT_TRUE(key.ok());
  PrivateMessage bad = plain;
  bad.ciphertext =
      *suite_aead_seal(key->key.view(), key->nonce.view(),
                       private_content_aad(bad.group_id, bad.epoch, bad.content_type, {}).value(), body);
  // Names leaf 1 and the key's generation so the receiver derives the same key.
  SenderData sd{1, key->generation, {0, 0, 0, 0}};
  // The sender data is sealed over the new ciphertext, because its key is derived from that
  // ciphertext.
  bad.encrypted_sender_data = *encrypt_sender_data(sd, p.v.sender_data_secret, bad.ciphertext,
                                                   bad.group_id, bad.epoch, bad.content_type);
  EXPECT_EQ(text_of(p.receive(bad)), "error: content: non-zero padding");
}

TEST(MessageProtection, PublicMessageRefusals) {
  Vectors v;
  Proposal remove{Remove{0}};
  auto sc = sign_content(WireFormat::kPublicMessage, v.framed(remove), v.signature_priv, v.context);
  ASSERT_TRUE(sc.ok());
  // One valid message is built here; each case below damages its own copy.
  auto pub = protect_public(*sc, v.context, v.membership_key);
  ASSERT_TRUE(pub.ok());

  struct Case {
    const char* name;
    std::function<void(PublicMessage&)> damage;
    std::string error;
  };
  // The membership tag covers the content, the sender, the authenticated data and the signature,
  // so most damage fails at the tag. The external sender has no tag and fails at the key lookup
  // instead.
  const Case cases[] = {
      {"membership tag", [](PublicMessage& m) { (*m.membership_tag)[5] ^= 1; },
       "membership tag verification failed"},
      {"authenticated data", [](PublicMessage& m) { m.content.authenticated_data = {7}; },
       "membership tag verification failed"},
      {"unknown sender", [](PublicMessage& m) { m.content.sender = SenderMember{0}; },
       "membership tag verification failed"},
      {"external sender",
       [](PublicMessage& m) {
         m.content.sender = SenderExternal{0};
         m.membership_tag.reset();
       },
       "unknown sender"},
      {"signature", [](PublicMessage& m) { m.auth.signature[0] ^= 1; },
       "membership tag verification failed"},
      {"other epoch", [](PublicMessage& m) { m.content.epoch = 1; },
       "message is for epoch 1, the group is at epoch 1184274"},
  };
  for (const auto& c : cases) {
    PublicMessage m = *pub;
    c.damage(m);
    auto r = unprotect_public(m, v.context, v.membership_key, v.sender_key());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }

  // With a valid membership tag, a bad signature is still caught.
  PublicMessage resigned = *pub;
  resigned.auth.signature[0] ^= 1;
  // The tag is recomputed over the flipped signature so that only the signature check can fail.
  resigned.membership_tag =
      suite_mac(v.membership_key,
                authenticated_content_tbm(resigned.content, resigned.auth, v.context).value())
          .expose();
  auto r = unprotect_public(resigned, v.context, v.membership_key, v.sender_key());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "signature verification failed");
}

TEST(MessageProtection, ProtectRefusesMisframedContent) {
  Vectors v;
  SecretTree tree = v.tree();
  auto app_public = sign_content(WireFormat::kPublicMessage, v.framed(ApplicationData{{1}}),
                                 v.signature_priv, v.context);
  auto app_private = sign_content(WireFormat::kPrivateMessage, v.framed(ApplicationData{{1}}),
                                  v.signature_priv, v.context);
  auto commit =
      sign_content(WireFormat::kPrivateMessage, v.framed(Commit{}), v.signature_priv, v.context);
  // An external sender can be signed, but a PrivateMessage refuses it (e5).
  FramedContent external = v.framed(Proposal{Remove{0}});
  external.sender = SenderExternal{0};
  auto ext = sign_content(WireFormat::kPrivateMessage, external, v.signature_priv, v.context);
  // All signing succeeds; every refusal below comes from the protect call alone.
  ASSERT_TRUE(app_public.ok() && app_private.ok() && commit.ok() && ext.ok());

  auto e1 = protect_public(*app_public, v.context, v.membership_key);
  auto e2 = protect_private(*app_public, {tree, v.sender_data_secret});
  auto e3 = protect_public(*app_private, v.context, v.membership_key);
  auto e4 = protect_private(*commit, {tree, v.sender_data_secret});
  auto e5 = protect_private(*ext, {tree, v.sender_data_secret});
  EXPECT_EQ(e1.error().message, "application data cannot be sent as a PublicMessage");
  EXPECT_EQ(e2.error().message, "content signed for another wire format");
  EXPECT_EQ(e3.error().message, "content signed for another wire format");
  EXPECT_EQ(e4.error().message, "commit without confirmation tag");
  EXPECT_EQ(e5.error().message, "a PrivateMessage sender must be a member");
}

}  // namespace
}  // namespace quendrel::mls
