// One member of an MLS group (cipher suite 1,
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519), played by the independent
// ts-mls implementation and steered over a line-oriented JSON pipe, so that a
// test can check our own MLS code against a peer it shares no code with.
//
// Protocol
// --------
// One request per line on stdin, one response per line on stdout, in order;
// the driver handles a request completely before it reads the next. Blank
// lines are ignored; the driver exits when stdin closes. Nothing else is
// written to stdout (diagnostics go to stderr).
//
//   request:  {"op": "<name>", ...arguments}
//   response: {"ok": true, ...results}  or  {"ok": false, "error": "<text>"}
//
// A failed request leaves the member as it was. Every byte string, in both
// directions, is lowercase hex (the driver also accepts uppercase). Identities
// are byte strings too. Epochs and leaf indices are JSON numbers. MLS messages
// are given and returned as whole MLSMessage encodings unless noted.
//
// One process plays one member: it holds at most one group, plus the private
// halves of the key packages it has handed out until one of them is used to
// join. Like ts-mls itself, the member enters the new epoch as soon as it
// creates a commit; it does not wait for the commit to come back.
//
//   create_group {identity, group_id?}
//       Creates a group with this member alone at leaf 0. group_id defaults to
//       16 random bytes.
//       -> {group_id, epoch, leaf_index}
//   key_package {identity}
//       Makes a fresh key package (new signature, init and encryption keys;
//       ts-mls's default capabilities, which carry random GREASE values; a
//       lifetime from an hour ago to thirty days ahead) and keeps its private
//       keys for a later join.
//       -> {key_package: MLSMessage-wrapped, key_package_bare: bare KeyPackage,
//           key_package_ref: its KeyPackageRef}
//   add {key_packages: [hex, ...]}
//       Commits Add proposals for the given key packages, each either
//       MLSMessage-wrapped or a bare KeyPackage. The commit carries no update
//       path (ts-mls adds none to pure add commits).
//       -> {commit, welcome, epoch}  (commit: PrivateMessage; welcome:
//          MLSMessage-wrapped, ratchet tree in the GroupInfo extension)
//   remove {leaf_indices: [n, ...]}
//       Commits Remove proposals, with an update path.
//       -> {commit, epoch}
//   update {}
//       Commits nothing but a fresh update path (an empty commit).
//       -> {commit, epoch}
//   join {welcome}
//       Joins from a Welcome (MLSMessage-wrapped or bare) with whichever of
//       this member's key packages it was made for; that key package is used
//       up. The ratchet tree must be in the GroupInfo extension.
//       -> {group_id, epoch, leaf_index}
//   process {message}
//       Processes a PrivateMessage (commit, proposal or application data).
//       Handshake messages sent as PublicMessage are refused, as our groups
//       refuse them. A commit that removes this member leaves it at its old
//       epoch with removed = true; it can then only answer queries, or start
//       over with create_group or join.
//       -> {kind: "commit" | "proposal" | "application", epoch, removed,
//           data (application only)}
//   export {label, context, length}
//       MLS-Exporter of the current epoch. label is text; context is hex.
//       -> {secret}
//   epoch_authenticator {}  -> {epoch_authenticator, epoch}
//   epoch {}                -> {epoch, group_id}
//   members {}
//       -> {members: [{leaf_index, identity}, ...] in leaf order, self}
//
// Configuration, matched to our groups: handshake messages are sent as
// PrivateMessage; the sender ratchet keeps 5 skipped generations and ratchets
// at most 1000 steps forward; of past epochs only the one just left is kept.
// PrivateMessage content is padded to 256 bytes (ts-mls's default), so a
// receiver must accept padding. ts-mls's default key-package lifetime runs
// from 0 to 2^63 - 1; our members refuse any longer than 90 days (RFC 9420
// section 7.2 asks for a maximum), so the driver gives a realistic one.

import { randomBytes } from "node:crypto";
import { createInterface } from "node:readline";

import {
  createCommit,
  createGroup,
  decodeMlsMessage,
  defaultAuthenticationService,
  defaultCapabilities,
  defaultKeyPackageEqualityConfig,
  defaultLifetimeConfig,
  defaultPaddingConfig,
  emptyPskIndex,
  acceptAll,
  encodeMlsMessage,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  mlsExporter,
  processMessage,
} from "ts-mls";
import { decodeKeyPackage, encodeKeyPackage, makeKeyPackageRef } from "ts-mls/keyPackage.js";
import { decodeWelcome } from "ts-mls/welcome.js";

const SUITE = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";

// Seconds since 1970: an hour back (clock skew) to thirty days ahead.
function keyPackageLifetime() {
  const now = BigInt(Math.floor(Date.now() / 1000));
  return { notBefore: now - 3600n, notAfter: now + 30n * 24n * 3600n };
}

const clientConfig = {
  keyRetentionConfig: {
    retainKeysForGenerations: 5,
    maximumForwardRatchetSteps: 1000,
    // Our groups keep no past epoch. ts-mls treats 0 as "keep every epoch",
    // so 1 (the epoch just left) is the closest it can be set.
    retainKeysForEpochs: 1,
  },
  lifetimeConfig: defaultLifetimeConfig,
  keyPackageEqualityConfig: defaultKeyPackageEqualityConfig,
  paddingConfig: defaultPaddingConfig,
  authService: defaultAuthenticationService,
};

function fail(message) {
  throw new Error(message);
}

function toHex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("hex");
}

function parseHex(value, name) {
  if (typeof value !== "string") fail(`${name}: expected a hex string`);
  if (value.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(value)) fail(`${name}: not hex`);
  return new Uint8Array(Buffer.from(value, "hex"));
}

function hexArg(req, name, { optional = false } = {}) {
  if (req[name] === undefined && optional) return undefined;
  return parseHex(req[name], name);
}

function hexListArg(req, name) {
  const list = req[name];
  if (!Array.isArray(list) || list.length === 0) fail(`${name}: expected a non-empty array of hex strings`);
  return list.map((value, i) => parseHex(value, `${name}[${i}]`));
}

function indexListArg(req, name) {
  const list = req[name];
  if (!Array.isArray(list) || list.length === 0) fail(`${name}: expected a non-empty array of leaf indices`);
  for (const n of list) {
    if (!Number.isSafeInteger(n) || n < 0) fail(`${name}: ${JSON.stringify(n)} is not a leaf index`);
  }
  return list;
}

// Decodes a whole buffer; a decoder that stops short means trailing garbage.
// ts-mls decoders report some malformed input by throwing, some by returning
// undefined.
function decodeAll(decoder, bytes, what) {
  let result;
  try {
    result = decoder(bytes, 0);
  } catch (e) {
    fail(`${what}: cannot decode: ${e.message}`);
  }
  if (result === undefined) fail(`${what}: cannot decode`);
  const [value, length] = result;
  if (length !== bytes.length) fail(`${what}: bytes left over`);
  return value;
}

// MLSMessage wire formats.
const WIRE = { mls_public_message: 1, mls_private_message: 2, mls_welcome: 3, mls_group_info: 4, mls_key_package: 5 };

// Tells an MLSMessage of the given wire format from the bare structure by
// its header alone (version mls10, then the wire format); trying the message
// decoder on a bare structure first would misread it. A bare suite-1
// KeyPackage opens with 0001 0001, which is also how a PublicMessage opens,
// so only the other wire formats can be recognised as the wrong message.
function unwrap(bytes, wireformat, bareDecoder, what, noun) {
  const header = bytes.length >= 4 && bytes[0] === 0 && bytes[1] === 1 && bytes[2] === 0 ? bytes[3] : undefined;
  if (header === WIRE[wireformat]) {
    const message = decodeAll(decodeMlsMessage, bytes, what);
    return wireformat === "mls_welcome" ? message.welcome : message.keyPackage;
  }
  const other = Object.entries(WIRE).find(([name, code]) => code === header && name !== "mls_public_message");
  if (other !== undefined) fail(`${what}: not a ${noun}`);
  return decodeAll(bareDecoder, bytes, what);
}

const decodeKeyPackageArg = (bytes, what) => unwrap(bytes, "mls_key_package", decodeKeyPackage, what, "key package");
const decodeWelcomeArg = (bytes) => unwrap(bytes, "mls_welcome", decodeWelcome, "welcome", "Welcome");

function encodeMessage(content) {
  return toHex(encodeMlsMessage({ version: "mls10", ...content }));
}

class Member {
  constructor(impl) {
    this.impl = impl;
    this.state = undefined;
    // Key packages handed out and not yet used: { publicPackage, privatePackage, ref }.
    this.pending = [];
  }

  requireGroup() {
    if (this.state === undefined) fail("no group");
    return this.state;
  }

  requireNoActiveGroup() {
    if (this.state !== undefined && this.state.groupActiveState.kind !== "removedFromGroup") {
      fail("already in a group");
    }
  }

  currentEpoch() {
    return Number(this.state.groupContext.epoch);
  }

  async newKeyPackage(identity) {
    const credential = { credentialType: "basic", identity };
    return generateKeyPackage(credential, defaultCapabilities(), keyPackageLifetime(), [], this.impl);
  }

  async commit(extraProposals) {
    const state = this.requireGroup();
    const result = await createCommit(
      { state, cipherSuite: this.impl },
      { extraProposals, wireAsPublicMessage: false, ratchetTreeExtension: true },
    );
    this.state = result.newState;
    return result;
  }

  async create_group(req) {
    this.requireNoActiveGroup();
    const identity = hexArg(req, "identity");
    const groupId = hexArg(req, "group_id", { optional: true }) ?? new Uint8Array(randomBytes(16));
    const kp = await this.newKeyPackage(identity);
    this.state = await createGroup(groupId, kp.publicPackage, kp.privatePackage, [], this.impl, clientConfig);
    return { group_id: toHex(groupId), epoch: this.currentEpoch(), leaf_index: this.state.privatePath.leafIndex };
  }

  async key_package(req) {
    const identity = hexArg(req, "identity");
    const kp = await this.newKeyPackage(identity);
    const ref = await makeKeyPackageRef(kp.publicPackage, this.impl.hash);
    this.pending.push({ ...kp, ref });
    return {
      key_package: encodeMessage({ wireformat: "mls_key_package", keyPackage: kp.publicPackage }),
      key_package_bare: toHex(encodeKeyPackage(kp.publicPackage)),
      key_package_ref: toHex(ref),
    };
  }

  async add(req) {
    this.requireGroup();
    const packages = hexListArg(req, "key_packages");
    const proposals = packages.map((bytes, i) => ({
      proposalType: "add",
      add: { keyPackage: decodeKeyPackageArg(bytes, `key_packages[${i}]`) },
    }));
    const result = await this.commit(proposals);
    return {
      commit: encodeMessage(result.commit),
      welcome: encodeMessage({ wireformat: "mls_welcome", welcome: result.welcome }),
      epoch: this.currentEpoch(),
    };
  }

  async remove(req) {
    this.requireGroup();
    const leaves = indexListArg(req, "leaf_indices");
    const result = await this.commit(leaves.map((removed) => ({ proposalType: "remove", remove: { removed } })));
    return { commit: encodeMessage(result.commit), epoch: this.currentEpoch() };
  }

  async update() {
    const result = await this.commit([]);
    return { commit: encodeMessage(result.commit), epoch: this.currentEpoch() };
  }

  async join(req) {
    this.requireNoActiveGroup();
    const welcome = decodeWelcomeArg(hexArg(req, "welcome"));
    const wanted = new Set(welcome.secrets.map((s) => toHex(s.newMember)));
    const at = this.pending.findIndex((p) => wanted.has(toHex(p.ref)));
    if (at < 0) fail("welcome: none of our key packages is addressed");
    const { publicPackage, privatePackage } = this.pending[at];
    this.state = await joinGroup(
      welcome, publicPackage, privatePackage, emptyPskIndex, this.impl, undefined, undefined, clientConfig,
    );
    this.pending.splice(at, 1);
    return {
      group_id: toHex(this.state.groupContext.groupId),
      epoch: this.currentEpoch(),
      leaf_index: this.state.privatePath.leafIndex,
    };
  }

  async process(req) {
    const state = this.requireGroup();
    const message = decodeAll(decodeMlsMessage, hexArg(req, "message"), "message");
    if (message.wireformat === "mls_public_message") fail("message: handshake messages must arrive as PrivateMessage");
    if (message.wireformat !== "mls_private_message") fail(`message: unexpected ${message.wireformat}`);
    const contentType = message.privateMessage.contentType;
    const result = await processMessage(message, state, emptyPskIndex, acceptAll, this.impl);
    this.state = result.newState;
    const removed = this.state.groupActiveState.kind === "removedFromGroup";
    if (result.kind === "applicationMessage") {
      return { kind: "application", epoch: this.currentEpoch(), removed, data: toHex(result.message) };
    }
    return { kind: contentType === "commit" ? "commit" : "proposal", epoch: this.currentEpoch(), removed };
  }

  async export(req) {
    const state = this.requireGroup();
    if (typeof req.label !== "string") fail("label: expected a string");
    const context = hexArg(req, "context");
    if (!Number.isSafeInteger(req.length) || req.length < 0 || req.length > 0xffff) fail("length: out of range");
    const secret = await mlsExporter(state.keySchedule.exporterSecret, req.label, context, req.length, this.impl);
    return { secret: toHex(secret) };
  }

  async epoch_authenticator() {
    const state = this.requireGroup();
    return { epoch_authenticator: toHex(state.keySchedule.epochAuthenticator), epoch: this.currentEpoch() };
  }

  async epoch() {
    const state = this.requireGroup();
    return { epoch: this.currentEpoch(), group_id: toHex(state.groupContext.groupId) };
  }

  async members() {
    const state = this.requireGroup();
    const members = [];
    // Leaves sit at the even node indices of the array-form tree.
    for (let node = 0; node < state.ratchetTree.length; node += 2) {
      const entry = state.ratchetTree[node];
      if (entry?.nodeType !== "leaf") continue;
      const credential = entry.leaf.credential;
      members.push({
        leaf_index: node / 2,
        identity: credential.credentialType === "basic" ? toHex(credential.identity) : "",
      });
    }
    return { members, self: state.privatePath.leafIndex };
  }
}

const OPS = new Set([
  "create_group", "key_package", "add", "remove", "update", "join", "process",
  "export", "epoch_authenticator", "epoch", "members",
]);

async function handle(member, line) {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return { ok: false, error: "request: not JSON" };
  }
  if (req === null || typeof req !== "object" || Array.isArray(req)) return { ok: false, error: "request: not an object" };
  if (!OPS.has(req.op)) return { ok: false, error: `unknown op ${JSON.stringify(req.op)}` };
  try {
    return { ok: true, ...(await member[req.op](req)) };
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    return { ok: false, error: text || (e?.constructor?.name ?? "error") };
  }
}

async function main() {
  const impl = await getCiphersuiteImpl(getCiphersuiteFromName(SUITE));
  const member = new Member(impl);
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (line.trim() === "") continue;
    process.stdout.write(JSON.stringify(await handle(member, line)) + "\n");
  }
}

main().catch((e) => {
  process.stderr.write(`driver: ${e?.stack ?? e}\n`);
  process.exit(1);
});
