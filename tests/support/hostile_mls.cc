#include "support/hostile_mls.h"

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "crypto/crypto.h"
#include "ffi/mls_registry.h"
#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/framing/content_signing.h"
#include "mls/framing/private_message_protection.h"
#include "mls/group/config.h"
#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/limits.h"
#include "mls/messages/group_info.h"
#include "mls/messages/mls_message.h"
#include "mls/messages/welcome.h"
#include "mls/schedule/key_schedule.h"
#include "mls/schedule/psk_secret.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/secret_tree/secret_tree.h"
#include "mls/storage/key_value_store.h"
#include "mls/tls/codec.h"
#include "quendrel.h"
#include "session/state_blob.h"
#include "support/state_blob_parts.h"
#include "support/welcome_seal.h"

namespace quendrel::testing {

namespace {

using namespace quendrel::mls;

constexpr size_t kMiB = size_t{1} << 20;

// A failed call while building an input is a broken fixture, not a finding.
void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hostile_mls: %s\n", what);
    std::abort();
  }
}

Bytes take(ByteBuffer b) {
  need(b.data != nullptr, "a call building an input failed");
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

// The input's bytes and the sessions it is aimed at, which go with it.
struct Target {
  Bytes bytes;
  std::vector<uint32_t> sessions;
  // An input too large to copy: pages mapped for it, in place of `bytes`.
  std::shared_ptr<void> pages;
  ByteView page_view;

  ~Target() {
    for (uint32_t h : sessions) qel_mls_destroy(h);
  }
  uint32_t session(std::string_view identity) {
    uint32_t h = qel_mls_create(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
    need(h != 0, "qel_mls_create");
    sessions.push_back(h);
    return h;
  }
  // Alice (leaf 0) and Bob (leaf 1) in one group at epoch 1.
  std::pair<uint32_t, uint32_t> pair() {
    uint32_t a = session("alice"), b = session("bob");
    Bytes kp = take(qel_mls_export_key_package(b));
    Bytes welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
    need(qel_mls_accept_welcome(b, welcome.data(), welcome.size()), "accept_welcome");
    return {a, b};
  }
};

HostileInput input(std::string name, std::string entry, std::shared_ptr<Target> t, std::string error,
                   std::function<bool(ByteView)> call) {
  HostileInput in;
  in.name = std::move(name);
  in.entry = std::move(entry);
  in.bytes = t->pages ? t->page_view : ByteView(t->bytes);
  in.error = std::move(error);
  in.keep = t;
  in.run = [call = std::move(call), bytes = in.bytes] { return call(bytes); };
  return in;
}

Bytes group_id_of(uint32_t h) {
  Bytes gid(16);
  need(qel_mls_group_id(h, gid.data()), "group_id");
  return gid;
}

KeyPackage key_package_of(uint32_t h) {
  auto kp = tls::deserialize<KeyPackage>(take(qel_mls_export_key_package(h)));
  need(kp.ok(), "key package");
  return std::move(kp).value();
}

// `n` copies of `element` as one vector.
Bytes repeated(size_t n, ByteView element) {
  ByteWriter w(n * element.size() + 4);
  tls::write_vector(w, [&] {
    for (size_t i = 0; i < n; ++i) w.bytes(element);
  });
  return w.take();
}

// ---- state blobs ----

StateBlobParts blob_of(uint32_t h) {
  auto parts = StateBlobParts::of(take(qel_mls_export_state(h)));
  need(parts.has_value(), "state blob");
  return std::move(*parts);
}

std::function<bool(ByteView)> restore() {
  return [](ByteView b) {
    uint32_t h = qel_mls_restore_state(b.data(), b.size());
    if (h != 0) qel_mls_destroy(h);
    return h == 0;
  };
}

// ---- messages in a member's name ----

// PrivateMessages in member h's name, one per content (commits with
// `confirmation_tag`), protected with its epoch's keys as its own group
// would (read from a copy of its store, so the member itself is not moved
// on; one copy for all, so that they follow each other as its own would).
std::vector<Bytes> as_member(uint32_t h, std::vector<Content> contents, std::optional<Bytes> confirmation_tag) {
  auto ref = ffi::lookup_mls_group(h);
  need(static_cast<bool>(ref), "lookup");
  auto store = std::make_shared<KeyValueStore>();
  Bytes gid;
  {
    std::lock_guard lock(ref.mutex());
    store->replace(ref.object().store().snapshot());
    gid = ref.object().group_id();
  }
  auto loaded = Group::load(store, gid);
  need(loaded.ok() && loaded->has_value(), "load");
  const Group& g = **loaded;
  auto secrets = decode_epoch_secrets(*store->get(record_key(record::kEpochSecrets, gid)));
  auto tree = SecretTree::decode(*store->get(record_key(record::kMessageSecrets, gid)));
  auto signer = load_signer(*store, g.tree().leaf(g.own_leaf())->signature_key);
  need(secrets.ok() && tree.ok() && signer.has_value(), "member secrets");

  std::vector<Bytes> out;
  for (Content& content : contents) {
    FramedContent fc;
    fc.group_id = gid;
    fc.epoch = g.epoch();
    fc.sender = SenderMember{g.own_leaf().value};
    fc.content = std::move(content);
    auto ac = sign_content(WireFormat::kPrivateMessage, std::move(fc), signer->private_key.view(), g.context());
    need(ac.ok(), "sign");
    if (ac->content.type() == ContentType::kCommit) ac->auth.confirmation_tag = confirmation_tag;
    auto pm = protect_private(*ac, PrivateMessageKeys{*tree, secrets->sender_data_secret.view()});
    need(pm.ok(), "protect");
    MLSMessage m;
    m.message = std::move(pm).value();
    out.push_back(tls::serialize(m).value());
  }
  return out;
}

Bytes as_member(uint32_t h, Content content, std::optional<Bytes> confirmation_tag) {
  std::vector<Content> one;
  one.push_back(std::move(content));
  return std::move(as_member(h, std::move(one), std::move(confirmation_tag)).front());
}

std::function<bool(ByteView)> process(uint32_t h) {
  return [h](ByteView b) { return qel_mls_process_message(h, b.data(), b.size()) == 0; };
}

// ---- Welcomes into made-up groups ----

// A Welcome to `joiner` into a group the forger makes up, whose GroupInfo
// carries `tree_wire` as its ratchet tree, claims `tree_hash` for it and
// lists `more` extensions after it; everything else (signature,
// confirmation tag, encryption) is done right.
Bytes forged_welcome(const KeyPackage& joiner, Bytes tree_wire, Bytes tree_hash, const SignatureKeyPair& forger,
                     ExtensionList more = {}) {
  GroupContext ctx;
  ctx.version = kProtocolVersion;
  ctx.cipher_suite = kCipherSuite;
  ctx.group_id = crypto::random_bytes(16);
  ctx.epoch = 1;
  ctx.tree_hash = std::move(tree_hash);
  ctx.confirmed_transcript_hash = Bytes(kHashSize, 0x33);
  SecretBytes joiner_secret = crypto::random_secret(kHashSize);
  SecretBytes psk_secret = derive_psk_secret({}).value();
  EpochSecrets secrets = derive_epoch_secrets(joiner_secret.view(), psk_secret.view(), tls::serialize(ctx).value());

  GroupInfo gi;
  gi.group_context = ctx;
  gi.extensions.push_back(Extension{extension_type::kRatchetTree, std::move(tree_wire)});
  for (auto& e : more) gi.extensions.push_back(std::move(e));
  gi.confirmation_tag = make_confirmation_tag(secrets.confirmation_key.view(), ctx.confirmed_transcript_hash);
  gi.signer = 0;
  need(sign_group_info(gi, forger.private_key.view()).ok(), "sign GroupInfo");

  GroupSecrets gs;
  gs.joiner_secret = std::move(joiner_secret);
  auto welcome = seal_welcome(joiner, gi, gs, psk_secret.view());
  need(welcome.ok(), "seal the Welcome");
  return std::move(welcome).value();
}

// The same, claiming the tree's true hash.
Bytes forged_welcome_of_tree(const KeyPackage& joiner, const RatchetTree& wire, const SignatureKeyPair& forger,
                             ExtensionList more = {}) {
  auto tree = GroupTree::from_wire(wire);
  need(tree.ok(), "forged tree");
  return forged_welcome(joiner, tls::serialize(wire).value(), tree->root_hash(), forger, std::move(more));
}

// The forger's own leaf, from a key package of its own.
LeafNode forger_leaf(const SignatureKeyPair& forger) {
  auto b = build_key_package(forger, Credential::basic(to_bytes("forger")), wall_clock_now());
  need(b.ok(), "forger's key package");
  return b->key_package.leaf_node;
}

// A genuine group of two, the forger's leaf first and the victim's last, in
// the widest tree a group may have; the nodes between are blank.
RatchetTree two_members_in_widest_tree(const SignatureKeyPair& forger, uint32_t victim) {
  RatchetTree wire(kMaxTreeNodes);
  wire.front() = Node{forger_leaf(forger)};
  wire.back() = Node{key_package_of(victim).leaf_node};
  return wire;
}

std::function<bool(ByteView)> accept_welcome(uint32_t h) {
  return [h](ByteView b) { return !qel_mls_accept_welcome(h, b.data(), b.size()); };
}

// ---- key packages ----

// A key package that `change` fills, signed by its own key (`signer`) so
// that only the change is wrong with it.
template <class F>
KeyPackage signed_key_package(F&& change, const SignatureKeyPair& signer) {
  auto b = build_key_package(signer, Credential::basic(to_bytes("outsider")), wall_clock_now());
  need(b.ok(), "key package");
  KeyPackage kp = std::move(b->key_package);
  change(kp);
  need(sign_leaf_node(kp.leaf_node, signer.private_key.view(), {}, 0).ok(), "sign leaf");
  need(sign_key_package(kp, signer.private_key.view()).ok(), "sign key package");
  return kp;
}

template <class F>
Bytes key_package_with(F&& change) {
  return tls::serialize(signed_key_package(change, SignatureKeyPair::generate())).value();
}

std::function<bool(ByteView)> invite_full(uint32_t h) {
  return [h](ByteView b) {
    ByteBuffer out = qel_mls_invite_full(h, b.data(), b.size());
    bool failed = out.data == nullptr;
    qel_buffer_free(out);
    return failed;
  };
}

// ---- the inputs ----

void unauthenticated_commit(std::vector<HostileInput>& out) {
  auto t = std::make_shared<Target>();
  auto [a, b] = t->pair();
  // A member's commit sent in the clear with an empty membership tag, whose
  // proposals are empty references: two bytes each on the wire.
  ByteWriter w(kMiB + 64);
  w.u16be(kProtocolVersion);
  w.u16be(static_cast<uint16_t>(WireFormat::kPublicMessage));
  tls::write_opaque(w, group_id_of(b));
  w.u64be(qel_mls_epoch(b));
  w.u8(static_cast<uint8_t>(SenderType::kMember));
  w.u32be(0);
  w.u8(0);  // authenticated data
  w.u8(static_cast<uint8_t>(ContentType::kCommit));
  const uint8_t empty_ref[] = {0x02, 0x00};
  w.bytes(repeated(kMiB / 2, empty_ref));
  w.u8(0);  // no path
  w.zeros(3);  // signature, confirmation tag, membership tag
  t->bytes = w.take();
  out.push_back(input("unauthenticated PublicMessage commit of empty proposal references", "qel_mls_process_message",
                      t, "mls: process: handshake messages of members must be PrivateMessages", process(b)));
}

void insider_commits(std::vector<HostileInput>& out) {
  // A member's genuine-looking commits at the bounds of what one may carry.
  auto t = std::make_shared<Target>();
  auto [a, b] = t->pair();
  Commit by_value;
  for (size_t i = 0; i < kMaxProposalsByValue; ++i) by_value.proposals.emplace_back(Proposal{Remove{1}});
  t->bytes = as_member(a, std::move(by_value), Bytes(kHashSize, 0));
  out.push_back(input("member's commit of 1024 removes by value", "qel_mls_process_message", t,
                      "mls: process: two removes of leaf 1", process(b)));

  auto r = std::make_shared<Target>();
  auto [c, d] = r->pair();
  Commit by_ref;
  ProposalRef ref;
  for (size_t i = 0; i < kMaxProposalsPerCommit; ++i) {
    ref.value[0] = static_cast<uint8_t>(i);
    ref.value[1] = static_cast<uint8_t>(i >> 8);
    by_ref.proposals.emplace_back(ref);
  }
  r->bytes = as_member(c, std::move(by_ref), Bytes(kHashSize, 0));
  out.push_back(input("member's commit of 5120 references", "qel_mls_process_message", r,
                      "mls: process: commit names an unknown proposal", process(d)));

  // Paths of as many ciphertexts as a path may list: empty ones (2 bytes on
  // the wire) in every node, and ones of the suite's size in one node.
  auto path_commit = [&](const char* name, size_t nodes, HPKECiphertext ct, const char* error) {
    auto p = std::make_shared<Target>();
    auto [e, f] = p->pair();
    Commit c;
    UpdatePath path;
    path.leaf_node = key_package_of(f).leaf_node;
    for (size_t i = 0; i < nodes; ++i) {
      path.nodes.push_back(UpdatePathNode{Bytes(32, 9), std::vector<HPKECiphertext>(kMaxGroupSize, ct)});
    }
    c.path = std::move(path);
    p->bytes = as_member(e, std::move(c), Bytes(kHashSize, 0));
    out.push_back(input(name, "qel_mls_process_message", p, error, process(f)));
  };
  path_commit("member's commit of 15 path nodes of 32768 empty ciphertexts", kMaxTreeDepth, HPKECiphertext{},
              "mls: process: content: path secret ciphertext of the wrong size");
  path_commit("member's commit of a path node of 32768 ciphertexts", 1,
              HPKECiphertext{Bytes(kKemPublicSize, 1), Bytes(kHashSize + kAeadTagSize, 2)},
              "mls: process: path leaf has the wrong source");
}

void insider_proposals(std::vector<HostileInput>& out) {
  // A member's GroupContextExtensions proposal of empty extensions, 3 bytes
  // each on the wire: the most entries a message of its size can list.
  auto t = std::make_shared<Target>();
  auto [a, b] = t->pair();
  ExtensionList empty(kMiB / 3);
  for (size_t i = 0; i < empty.size(); ++i) empty[i].type = static_cast<uint16_t>(0x100 + i);
  t->bytes = as_member(a, Proposal{GroupContextExtensions{std::move(empty)}}, std::nullopt);
  out.push_back(input("member's GroupContextExtensions proposal of 1 MiB of empty extensions",
                      "qel_mls_process_message", t,
                      "mls: process: content: group context lists more than 256 extensions", process(b)));
}

// A join request for the session `to`, whose leaf `change` fills, signed by
// the outsider as a genuine one would be.
template <class F>
Bytes outsider_add(uint32_t to, F&& change) {
  SignatureKeyPair outsider = SignatureKeyPair::generate();
  FramedContent fc;
  fc.group_id = group_id_of(to);
  fc.epoch = qel_mls_epoch(to);
  fc.sender = SenderNewMemberProposal{};
  fc.content = Proposal{Add{signed_key_package([&](KeyPackage& kp) { change(kp.leaf_node); }, outsider)}};
  // A new member's content is signed without the group context.
  auto ac = sign_content(WireFormat::kPublicMessage, std::move(fc), outsider.private_key.view(), GroupContext{});
  need(ac.ok(), "sign the join request");
  PublicMessage pub;
  pub.content = std::move(ac->content);
  pub.auth = std::move(ac->auth);
  MLSMessage m;
  m.message = std::move(pub);
  return tls::serialize(m).value();
}

void outsider_adds_of_many_extensions(std::vector<HostileInput>& out) {
  {
    // 65,530 extensions, some types twice.
    auto t = std::make_shared<Target>();
    auto [a, b] = t->pair();
    t->bytes = outsider_add(b, [](LeafNode& leaf) {
      leaf.extensions.reserve(65530);
      for (uint32_t i = 0; i < 65530; ++i) {
        leaf.extensions.push_back(Extension{static_cast<uint16_t>(0x0100 + i % 65000), Bytes(22, 0x5A)});
      }
    });
    out.push_back(input("outsider's Add of 65,530 leaf extensions", "qel_mls_process_message", t,
                        "mls: msg parse: leaf lists more than 256 extensions", process(b)));
  }
  {
    // Empty extensions, 3 bytes each on the wire: the most entries a
    // message of its size can list.
    auto t = std::make_shared<Target>();
    auto [a, b] = t->pair();
    t->bytes = outsider_add(b, [](LeafNode& leaf) {
      leaf.extensions.resize(kMiB / 3);
      for (size_t i = 0; i < leaf.extensions.size(); ++i) leaf.extensions[i].type = static_cast<uint16_t>(0x100 + i);
    });
    out.push_back(input("outsider's Add of 1 MiB of empty leaf extensions", "qel_mls_process_message", t,
                        "mls: msg parse: leaf lists more than 256 extensions", process(b)));
  }
}

void forged_welcomes(std::vector<HostileInput>& out) {
  // A tree of blank nodes, a byte each, behind one leaf.
  {
    auto t = std::make_shared<Target>();
    uint32_t victim = t->session("victim");
    SignatureKeyPair forger = SignatureKeyPair::generate();
    ByteWriter tree(kMiB + 512);
    tls::write_vector(tree, [&] {
      tree.u8(1);
      encode(tree, Node{forger_leaf(forger)});
      tree.zeros(kMiB);
      tree.u8(1);
      encode(tree, Node{key_package_of(victim).leaf_node});
    });
    t->bytes = forged_welcome(key_package_of(victim), tree.take(), Bytes(kHashSize, 0), forger);
    out.push_back(input("forged Welcome whose ratchet tree is 1 MiB of blank nodes", "qel_mls_accept_welcome", t,
                        "mls: staged: ratchet tree: ratchet tree too large", accept_welcome(victim)));
  }
  // A tree of two members, the forger's leaf listing 1 MiB of empty
  // extensions (signed, so that only the list is wrong with it).
  {
    auto t = std::make_shared<Target>();
    uint32_t victim = t->session("victim");
    SignatureKeyPair forger = SignatureKeyPair::generate();
    LeafNode leaf = forger_leaf(forger);
    leaf.extensions.resize(kMiB / 3);
    for (size_t i = 0; i < leaf.extensions.size(); ++i) leaf.extensions[i].type = static_cast<uint16_t>(0x100 + i);
    need(sign_leaf_node(leaf, forger.private_key.view(), {}, 0).ok(), "sign leaf");
    RatchetTree wire = {Node{std::move(leaf)}, std::nullopt, Node{key_package_of(victim).leaf_node}};
    t->bytes = forged_welcome_of_tree(key_package_of(victim), wire, forger);
    out.push_back(input("forged Welcome whose leaf lists 1 MiB of empty extensions", "qel_mls_accept_welcome", t,
                        "mls: staged: ratchet tree: leaf lists more than 256 extensions", accept_welcome(victim)));
  }
  // The largest tree a group may have, blank but for the forger's leaf and
  // the victim's: a genuine group of two members in 32768 leaf slots.
  {
    auto t = std::make_shared<Target>();
    uint32_t victim = t->session("victim");
    SignatureKeyPair forger = SignatureKeyPair::generate();
    RatchetTree wire = two_members_in_widest_tree(forger, victim);
    t->bytes = forged_welcome_of_tree(key_package_of(victim), wire, forger);
    out.push_back(input("forged Welcome into 32768 leaf slots, two members", "qel_mls_accept_welcome", t, "",
                        accept_welcome(victim)));
  }
  // The most leaves a tree may have, each the smallest a leaf can be on the
  // wire: empty keys and signature, an update source, no lists.
  {
    auto t = std::make_shared<Target>();
    uint32_t victim = t->session("victim");
    SignatureKeyPair forger = SignatureKeyPair::generate();
    LeafNode tiny;
    tiny.source = LeafNodeSource::kUpdate;
    RatchetTree wire(kMaxTreeNodes);
    for (uint32_t i = 0; i < kMaxTreeNodes; i += 2) wire[i] = Node{tiny};
    t->bytes = forged_welcome(key_package_of(victim), tls::serialize(wire).value(), Bytes(kHashSize, 0), forger);
    out.push_back(input("forged Welcome of 32768 leaves with empty keys", "qel_mls_accept_welcome", t,
                        "mls: staged: ratchet tree: leaf 0: leaf encryption key has the wrong size",
                        accept_welcome(victim)));
  }
  // Every node of the largest tree, each as small as the suite's sizes let
  // it be, with keys that share their first 8 bytes (a pattern that once
  // made the check for repeated keys quadratic). The tree hash is right, the
  // forger signs the GroupInfo from leaf 0 and the victim's leaf is last, so
  // the Welcome reaches the checks of the whole tree; the leaves' signatures
  // are wrong.
  {
    auto t = std::make_shared<Target>();
    uint32_t victim = t->session("victim");
    SignatureKeyPair forger = SignatureKeyPair::generate();
    auto key = [] {
      Bytes k = crypto::random_bytes(kKemPublicSize);
      std::fill(k.begin(), k.begin() + 8, 0x42);
      return k;
    };
    RatchetTree wire(kMaxTreeNodes);
    for (uint32_t i = 0; i < kMaxTreeNodes; ++i) {
      if (i % 2 == 0) {
        LeafNode leaf;
        leaf.source = LeafNodeSource::kUpdate;
        leaf.encryption_key = key();
        leaf.signature_key = key();
        leaf.signature = Bytes(kSignatureSize, 0);
        wire[i] = Node{std::move(leaf)};
      } else {
        wire[i] = Node{ParentNode{key(), {}, {}}};
      }
    }
    LeafNode signer_leaf = *wire.front()->leaf();
    signer_leaf.signature_key = forger.public_key;
    wire.front() = Node{std::move(signer_leaf)};
    wire.back() = Node{key_package_of(victim).leaf_node};
    t->bytes = forged_welcome_of_tree(key_package_of(victim), wire, forger);
    out.push_back(input("forged Welcome of 65535 nodes of the suite's sizes, keys alike in their first 8 bytes",
                        "qel_mls_accept_welcome", t, "mls: staged: bad leaf node signature at leaf 0",
                        accept_welcome(victim)));
  }
  // Two members under every parent node there can be: a parent costs a
  // whole node in memory for its 37 bytes on the wire, and a one-byte
  // parent hash an allocation more for one byte.
  {
    auto t = std::make_shared<Target>();
    uint32_t victim = t->session("victim");
    SignatureKeyPair forger = SignatureKeyPair::generate();
    RatchetTree wire = two_members_in_widest_tree(forger, victim);
    for (uint32_t i = 1; i < kMaxTreeNodes; i += 2) {
      wire[i] = Node{ParentNode{crypto::random_bytes(kKemPublicSize), Bytes{1}, {}}};
    }
    t->bytes = forged_welcome_of_tree(key_package_of(victim), wire, forger);
    out.push_back(input("forged Welcome of two members under 32767 parents", "qel_mls_accept_welcome", t,
                        "mls: staged: parent hash mismatch at node 1", accept_welcome(victim)));
  }
  // A GroupInfo of 1 MiB of empty extensions behind a genuine tree.
  {
    auto t = std::make_shared<Target>();
    uint32_t victim = t->session("victim");
    SignatureKeyPair forger = SignatureKeyPair::generate();
    RatchetTree wire = {Node{forger_leaf(forger)}, std::nullopt, Node{key_package_of(victim).leaf_node}};
    ExtensionList empty(kMiB / 3);
    for (size_t i = 0; i < empty.size(); ++i) empty[i].type = static_cast<uint16_t>(0x0100 + i);
    t->bytes = forged_welcome_of_tree(key_package_of(victim), wire, forger, std::move(empty));
    out.push_back(input("forged Welcome whose GroupInfo lists 1 MiB of empty extensions", "qel_mls_accept_welcome", t,
                        "mls: staged: group info: GroupInfo lists more than 256 extensions", accept_welcome(victim)));
  }
  // A Welcome of as many empty entries as one may have, none for the victim.
  {
    auto t = std::make_shared<Target>();
    uint32_t victim = t->session("victim");
    ByteWriter w;
    w.u16be(kProtocolVersion);
    w.u16be(static_cast<uint16_t>(WireFormat::kWelcome));
    w.u16be(kCipherSuite);
    const uint8_t empty_entry[] = {0x00, 0x00, 0x00};
    w.bytes(repeated(kMaxProposalsPerCommit, empty_entry));
    tls::write_opaque(w, Bytes(kMiB, 0));
    t->bytes = w.take();
    out.push_back(input("Welcome of 5120 empty entries and 1 MiB of GroupInfo", "qel_mls_accept_welcome", t,
                        "mls: staged: no key package of this member in the Welcome", accept_welcome(victim)));
  }
}

void hostile_key_packages(std::vector<HostileInput>& out) {
  auto add = [&](const char* name, Bytes kp, const char* error) {
    auto t = std::make_shared<Target>();
    uint32_t inviter = t->session("inviter");
    t->bytes = std::move(kp);
    out.push_back(input(name, "qel_mls_invite_full", t, error, invite_full(inviter)));
  };
  add("key package of 1 MiB of empty leaf extensions", key_package_with([](KeyPackage& kp) {
        for (uint32_t i = 0; i < kMiB / 3; ++i) kp.leaf_node.extensions.push_back(Extension{static_cast<uint16_t>(i), {}});
      }),
      "kp parse: leaf lists more than 256 extensions");
  add("key package of 1 MiB of empty certificates", key_package_with([](KeyPackage& kp) {
        kp.leaf_node.credential = Credential::x509(std::vector<Bytes>(kMiB, Bytes{}));
      }),
      "kp validate: ");
  add("key package of 1 MiB of capability entries", key_package_with([](KeyPackage& kp) {
        kp.leaf_node.capabilities.proposals.assign(kMiB / 2, 0x0A0A);
      }),
      "kp parse: leaf capabilities list more than 256 entries");
}

void hostile_blobs(std::vector<HostileInput>& out) {
  auto add = [&](const char* name, std::shared_ptr<Target> t, const char* error) {
    out.push_back(input(name, "qel_mls_restore_state", std::move(t), error, restore()));
  };
  {
    // One 1 MiB proposal record, named 1024 times.
    auto t = std::make_shared<Target>();
    StateBlobParts blob = blob_of(t->session("member"));
    ProposalRef ref;
    ref.value.fill(7);
    ByteWriter q;
    encode(q, ref);
    encode(q, Sender{SenderMember{0}});
    encode(q, Proposal{GroupContextExtensions{{Extension{0x0A0A, Bytes(kMiB, 1)}}}});
    const Bytes& gid = blob.sections[3];
    blob.store[record_key(record::kQueuedProposal, JsonKey().bytes(gid).bytes(ref.view()))] = q.take();
    ByteWriter one;
    encode(one, ref);
    blob.record(record::kProposalQueueRefs) = repeated(1024, one.data());
    t->bytes = blob.bytes();
    add("state blob naming one 1 MiB queued proposal 1024 times", t,
        "mls: group load: ProposalQueueRefs record names a proposal twice");
  }
  {
    auto t = std::make_shared<Target>();
    StateBlobParts blob = blob_of(t->session("member"));
    ByteWriter tree(kMiB + 8);
    tls::write_vector(tree, [&] { tree.zeros(kMiB); });
    blob.record(record::kTree) = tree.take();
    t->bytes = blob.bytes();
    add("state blob whose tree is 1 MiB of blank nodes", t, "mls: group load: ratchet tree too large");
  }
  {
    auto t = std::make_shared<Target>();
    StateBlobParts blob = blob_of(t->session("member"));
    GroupConfig padded;
    padded.padding = 0x7fffffff;
    blob.record(record::kJoinConfig) = tls::serialize(padded).value();
    t->bytes = blob.bytes();
    add("state blob whose configuration pads to 2^31 - 1", t, "mls: group load: group runs another configuration");
  }
  {
    auto t = std::make_shared<Target>();
    auto [a, b] = t->pair();
    StateBlobParts blob = blob_of(b);
    const Bytes& gid = blob.sections[3];
    Bytes& keys = blob.store.at(record_key(record::kEpochKeyPairs, JsonKey().bytes(gid).number(qel_mls_epoch(b)).number(1)));
    keys[3] = 0;  // own leaf 1 -> 0
    t->bytes = blob.bytes();
    add("state blob whose key pairs name leaf 0 for leaf 1", t, "mls: group load: key pairs belong to another leaf");
  }
  {
    // A genuine member with 1 MiB of small records of no group beside its own:
    // 11 bytes each on the wire, a map node and a key in memory.
    auto t = std::make_shared<Target>();
    StateBlobParts blob = blob_of(t->session("member"));
    for (uint32_t i = 0; i < kMiB / 11; ++i) blob.store[Bytes{uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}] = {};
    t->bytes = blob.bytes();
    add("state blob of 1 MiB of small records besides its own", t, "");
  }
}

void long_label(std::vector<HostileInput>& out) {
  // Zero pages, mapped and never written: no memory of the process's own.
  const size_t size = kMaxExportLabel + 1;
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  need(pages != MAP_FAILED, "mmap");
  auto t = std::make_shared<Target>();
  t->pages = std::shared_ptr<void>(pages, [size](void* p) { munmap(p, size); });
  t->page_view = ByteView(static_cast<const uint8_t*>(pages), size);
  uint32_t h = t->session("member");
  out.push_back(input("1 GiB SFrame label", "qel_sframe_session_create", t,
                      "label: longer than 1073741815 bytes",
                      [h](ByteView label) {
                        uint32_t s = qel_sframe_session_create(h, 0, reinterpret_cast<const char*>(label.data()),
                                                               label.size());
                        qel_sframe_session_free(s);
                        return s == 0;
                      }));
}

// Alice's proposals to Bob, one per content, with the sessions they need.
ProposalFlood flood(std::string name, std::vector<Content> contents) {
  auto t = std::make_shared<Target>();
  auto [a, b] = t->pair();
  ProposalFlood f;
  f.name = std::move(name);
  f.receiver = b;
  f.messages = as_member(a, std::move(contents), std::nullopt);
  f.keep = t;
  return f;
}

}  // namespace

std::vector<ProposalFlood> proposal_floods() {
  std::vector<ProposalFlood> out;
  {
    // The smallest proposals: the count bounds them.
    std::vector<Content> removes;
    for (uint32_t i = 0; i <= kMaxQueuedProposals; ++i) removes.emplace_back(Proposal{Remove{i}});
    out.push_back(flood("Removes", std::move(removes)));
  }
  {
    // Key packages of the longest lists a leaf and a key package may carry,
    // empty extensions held at 32 bytes each for 3 on the wire.
    SignatureKeyPair newcomer = SignatureKeyPair::generate();
    std::vector<Content> adds;
    for (uint32_t i = 0; i < 512; ++i) {
      adds.emplace_back(Proposal{Add{signed_key_package(
          [i](KeyPackage& kp) {
            LeafNode& leaf = kp.leaf_node;
            leaf.capabilities.extensions.resize(kMaxCapabilityEntries);
            leaf.extensions.resize(kMaxExtensionsPerList);
            kp.extensions.resize(kMaxExtensionsPerList);
            for (uint16_t t = 0; t < kMaxExtensionsPerList; ++t) {
              leaf.capabilities.extensions[t] = static_cast<uint16_t>(0x1000 + t);
              leaf.extensions[t].type = static_cast<uint16_t>(0x1000 + t);
              kp.extensions[t].type = static_cast<uint16_t>(0x2000 + t);
            }
            kp.extensions[0].data = {uint8_t(i >> 8), uint8_t(i)};
          },
          newcomer)}});
    }
    out.push_back(flood("Adds of key packages with 256 empty extensions in each list", std::move(adds)));
  }
  {
    // GroupContext extensions of a long external senders list: the bytes
    // bound them.
    std::vector<Content> lists;
    for (uint32_t i = 0; i < 32; ++i) {
      ExternalSenders senders(1024, ExternalSender{Bytes(32, static_cast<uint8_t>(i)), Credential::basic(Bytes(200, 7))});
      lists.emplace_back(Proposal{GroupContextExtensions{{Extension{extension_type::kExternalSenders, tls::serialize(senders).value()}}}});
    }
    out.push_back(flood("GroupContextExtensions of 1024 external senders", std::move(lists)));
  }
  return out;
}

std::vector<HostileInput> hostile_mls_inputs() {
  std::vector<HostileInput> out;
  unauthenticated_commit(out);
  insider_commits(out);
  insider_proposals(out);
  outsider_adds_of_many_extensions(out);
  forged_welcomes(out);
  hostile_key_packages(out);
  hostile_blobs(out);
  long_label(out);
  return out;
}

}  // namespace quendrel::testing
