// Drives several driver.mjs processes against one another, through the same
// pipe protocol a C++ test uses, so that a fault in the driver is not later
// mistaken for a fault in our MLS code. Run with `node --test selftest.mjs`
// from the folder where the peer's packages are installed.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  createApplicationMessage,
  createCommit,
  createGroup,
  createProposal,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  encodeMlsMessage,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
} from "ts-mls";
import { encodeKeyPackage } from "ts-mls/keyPackage.js";

const DRIVER = fileURLToPath(new URL("./driver.mjs", import.meta.url));
const hex = (text) => Buffer.from(text, "utf8").toString("hex");

class Driver {
  constructor(name) {
    this.name = name;
    this.child = spawn(process.execPath, [DRIVER], { stdio: ["pipe", "pipe", "inherit"] });
    this.waiting = [];
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      const next = this.waiting.shift();
      if (next === undefined) throw new Error(`${name}: unsolicited output ${line}`);
      next(JSON.parse(line));
    });
  }

  raw(line) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(line + "\n");
    });
  }

  request(req) {
    return this.raw(JSON.stringify(req));
  }

  // A request that must succeed; returns its results.
  async call(op, args = {}) {
    const res = await this.request({ op, ...args });
    assert.equal(res.ok, true, `${this.name} ${op}: ${res.error}`);
    return res;
  }

  // A request that must fail; returns its error text.
  async refuse(op, args = {}) {
    const res = await this.request({ op, ...args });
    assert.equal(res.ok, false, `${this.name} ${op} succeeded`);
    assert.equal(typeof res.error, "string");
    assert.notEqual(res.error, "");
    return res.error;
  }

  close() {
    return new Promise((resolve) => {
      this.child.on("exit", (code) => resolve(code));
      this.child.stdin.end();
    });
  }
}

async function exporter(driver, label = "qel/audio") {
  return (await driver.call("export", { label, context: "", length: 32 })).secret;
}

// Every listed driver is at the same epoch and derives the same secrets.
async function assertInStep(drivers, epoch) {
  const views = [];
  for (const d of drivers) {
    const auth = await d.call("epoch_authenticator");
    views.push({ epoch: auth.epoch, auth: auth.epoch_authenticator, secret: await exporter(d) });
  }
  for (const v of views) {
    assert.equal(v.epoch, epoch);
    assert.deepEqual(v, views[0]);
  }
  assert.match(views[0].secret, /^[0-9a-f]{64}$/);
  assert.match(views[0].auth, /^[0-9a-f]{64}$/);
}

async function memberIdentities(driver) {
  const { members } = await driver.call("members");
  return members.map((m) => [m.leaf_index, Buffer.from(m.identity, "hex").toString("utf8")]);
}

describe("a group of ts-mls members driven over the pipe", () => {
  let alice, bob, carol;

  before(() => {
    alice = new Driver("alice");
    bob = new Driver("bob");
    carol = new Driver("carol");
  });

  after(async () => {
    for (const d of [alice, bob, carol]) assert.equal(await d.close(), 0);
  });

  test("lives through add, join, updates and removals in step", async () => {
    const groupId = "00112233445566778899aabbccddeeff";
    const created = await alice.call("create_group", { identity: hex("alice"), group_id: groupId });
    assert.deepEqual(created, { ok: true, group_id: groupId, epoch: 0, leaf_index: 0 });

    // Bob's key package goes in MLSMessage-wrapped, Carol's bare.
    const bobKp = await bob.call("key_package", { identity: hex("bob") });
    assert.match(bobKp.key_package_ref, /^[0-9a-f]{64}$/);
    assert.ok(bobKp.key_package.endsWith(bobKp.key_package_bare));
    const added = await alice.call("add", { key_packages: [bobKp.key_package] });
    assert.equal(added.epoch, 1);
    assert.deepEqual(await bob.call("join", { welcome: added.welcome }), {
      ok: true, group_id: groupId, epoch: 1, leaf_index: 1,
    });
    assert.equal(await bob.refuse("join", { welcome: added.welcome }), "already in a group");
    await assertInStep([alice, bob], 1);

    // Updates from either side, each processed by the other.
    const fromBob = await bob.call("update");
    assert.deepEqual(await alice.call("process", { message: fromBob.commit }), {
      ok: true, kind: "commit", epoch: 2, removed: false,
    });
    const fromAlice = await alice.call("update");
    assert.equal((await bob.call("process", { message: fromAlice.commit })).epoch, 3);
    await assertInStep([alice, bob], 3);

    const carolKp = await carol.call("key_package", { identity: hex("carol") });
    const addCarol = await alice.call("add", { key_packages: [carolKp.key_package_bare] });
    await bob.call("process", { message: addCarol.commit });
    // Carol's Welcome goes in bare: without the 4-byte MLSMessage header.
    assert.ok(addCarol.welcome.startsWith("00010003"));
    await carol.call("join", { welcome: addCarol.welcome.slice(8) });
    await assertInStep([alice, bob, carol], 4);
    const everyone = [[0, "alice"], [1, "bob"], [2, "carol"]];
    for (const d of [alice, bob, carol]) assert.deepEqual(await memberIdentities(d), everyone);
    assert.equal((await carol.call("members")).self, 2);

    // Removing Bob: Carol follows, Bob learns of it and stays behind.
    const removeBob = await alice.call("remove", { leaf_indices: [1] });
    await carol.call("process", { message: removeBob.commit });
    assert.deepEqual(await bob.call("process", { message: removeBob.commit }), {
      ok: true, kind: "commit", epoch: 4, removed: true,
    });
    await assertInStep([alice, carol], 5);
    assert.deepEqual(await memberIdentities(carol), [[0, "alice"], [2, "carol"]]);
    assert.notEqual(await exporter(bob), await exporter(alice));
    await bob.refuse("update");

    const fromCarol = await carol.call("update");
    await alice.call("process", { message: fromCarol.commit });
    await assertInStep([alice, carol], 6);

    // The removed member starts over with a fresh key package; it takes the
    // leaf it left blank.
    const again = await bob.call("key_package", { identity: hex("bob") });
    const readd = await alice.call("add", { key_packages: [again.key_package] });
    await carol.call("process", { message: readd.commit });
    assert.equal((await bob.call("join", { welcome: readd.welcome })).leaf_index, 1);
    await assertInStep([alice, bob, carol], 7);
  });

  test("exporter output depends on label, context and length", async () => {
    const base = { label: "qel/audio", context: "", length: 32 };
    const a = (await alice.call("export", base)).secret;
    assert.notEqual((await alice.call("export", { ...base, label: "qel/video" })).secret, a);
    assert.notEqual((await alice.call("export", { ...base, context: "00" })).secret, a);
    assert.equal((await alice.call("export", { ...base, length: 16 })).secret.length, 32);
    assert.equal((await carol.call("export", { ...base, context: "00" })).secret,
      (await alice.call("export", { ...base, context: "00" })).secret);
  });
});

describe("the driver refuses bad requests and leaves the member as it was", () => {
  let member, lone;

  before(async () => {
    member = new Driver("member");
    lone = new Driver("lone");
    await member.call("create_group", { identity: hex("member") });
  });

  after(async () => {
    for (const d of [member, lone]) assert.equal(await d.close(), 0);
  });

  const cases = [
    ["not JSON", "{op:", "request: not JSON"],
    ["not an object", "[1]", "request: not an object"],
    ["unknown op", '{"op":"frobnicate"}', 'unknown op "frobnicate"'],
    ["odd-length hex", '{"op":"process","message":"abc"}', "message: not hex"],
    ["non-hex", '{"op":"process","message":"zz"}', "message: not hex"],
    ["missing argument", '{"op":"process"}', "message: expected a hex string"],
    ["empty add", '{"op":"add","key_packages":[]}', "key_packages: expected a non-empty array of hex strings"],
    ["bad key package", '{"op":"add","key_packages":["0001"]}', "key_packages[0]: cannot decode"],
    ["no leaf list", '{"op":"remove","leaf_indices":[-1]}', "leaf_indices: -1 is not a leaf index"],
    ["truncated message", '{"op":"process","message":"0001"}', "message: cannot decode"],
    ["export without label", '{"op":"export","context":"","length":8}', "label: expected a string"],
    ["export too long", '{"op":"export","label":"x","context":"","length":70000}', "length: out of range"],
  ];
  for (const [name, line, error] of cases) {
    test(name, async () => {
      const before = await member.call("epoch_authenticator");
      assert.deepEqual(await member.raw(line), { ok: false, error });
      assert.deepEqual(await member.call("epoch_authenticator"), before);
    });
  }

  test("a key package is not mistaken for a message, nor a welcome for a key package", async () => {
    const kp = await lone.call("key_package", { identity: hex("lone") });
    assert.equal(await member.refuse("process", { message: kp.key_package }), "message: unexpected mls_key_package");
    const added = await member.call("add", { key_packages: [kp.key_package] });
    assert.equal(await member.refuse("add", { key_packages: [added.welcome] }), "key_packages[0]: not a key package");
    assert.equal(await member.refuse("process", { message: kp.key_package + "00" }), "message: bytes left over");
  });

  test("a member without a group answers no group queries", async () => {
    const stranger = new Driver("stranger");
    try {
      for (const op of ["epoch", "members", "epoch_authenticator", "update"]) {
        assert.equal(await stranger.refuse(op), "no group");
      }
    } finally {
      assert.equal(await stranger.close(), 0);
    }
  });

  test("a welcome for someone else's key package is refused", async () => {
    const other = new Driver("other");
    try {
      const kp = await other.call("key_package", { identity: hex("other") });
      const added = await member.call("add", { key_packages: [kp.key_package] });
      await lone.call("key_package", { identity: hex("lone again") });
      assert.equal(await lone.refuse("join", { welcome: added.welcome }),
        "welcome: none of our key packages is addressed");
      await other.call("join", { welcome: added.welcome });
    } finally {
      assert.equal(await other.close(), 0);
    }
  });
});

// A ts-mls member held in this process can send what the driver never does:
// application data, standalone proposals and PublicMessage handshakes.
describe("messages the driver itself never sends", () => {
  let impl, host, guest;
  const encode = (message) => Buffer.from(encodeMlsMessage(message)).toString("hex");
  const asPrivate = (privateMessage) => encode({ version: "mls10", wireformat: "mls_private_message", privateMessage });

  async function keyPackage(name) {
    const credential = { credentialType: "basic", identity: new TextEncoder().encode(name) };
    return generateKeyPackage(credential, defaultCapabilities(), defaultLifetime, [], impl);
  }

  async function hostCommits(options) {
    const result = await createCommit({ state: host, cipherSuite: impl }, options);
    host = result.newState;
    return result;
  }

  before(async () => {
    impl = await getCiphersuiteImpl(getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"));
    const hostKp = await keyPackage("host");
    host = await createGroup(new Uint8Array(16).fill(7), hostKp.publicPackage, hostKp.privatePackage, [], impl);
    guest = new Driver("guest");
    const kp = decodeMlsMessage(Buffer.from((await guest.call("key_package", { identity: hex("guest") })).key_package, "hex"), 0)[0];
    const added = await hostCommits({
      extraProposals: [{ proposalType: "add", add: { keyPackage: kp.keyPackage } }],
      wireAsPublicMessage: false,
      ratchetTreeExtension: true,
    });
    await guest.call("join", { welcome: encode({ version: "mls10", wireformat: "mls_welcome", welcome: added.welcome }) });
  });

  after(async () => assert.equal(await guest.close(), 0));

  test("application data is returned as it was sent", async () => {
    const data = new TextEncoder().encode("hello guest");
    const sent = await createApplicationMessage(host, data, impl);
    host = sent.newState;
    assert.deepEqual(await guest.call("process", { message: asPrivate(sent.privateMessage) }), {
      ok: true, kind: "application", epoch: 1, removed: false, data: Buffer.from(data).toString("hex"),
    });
  });

  test("a proposal is held until the commit that references it", async () => {
    const other = await keyPackage("other");
    const proposed = await createProposal(host, false, { proposalType: "add", add: { keyPackage: other.publicPackage } }, impl);
    host = proposed.newState;
    assert.deepEqual(await guest.call("process", { message: encode(proposed.message) }), {
      ok: true, kind: "proposal", epoch: 1, removed: false,
    });
    const committed = await hostCommits({ wireAsPublicMessage: false });
    assert.equal((await guest.call("process", { message: encode(committed.commit) })).epoch, 2);
    const { members } = await guest.call("members");
    assert.deepEqual(members.map((m) => m.identity), [hex("host"), hex("guest"), hex("other")]);
  });

  test("a handshake sent as PublicMessage is refused", async () => {
    const before = await guest.call("epoch_authenticator");
    const committed = await hostCommits({ wireAsPublicMessage: true });
    assert.equal(committed.commit.wireformat, "mls_public_message");
    assert.equal(await guest.refuse("process", { message: encode(committed.commit) }),
      "message: handshake messages must arrive as PrivateMessage");
    assert.deepEqual(await guest.call("epoch_authenticator"), before);
  });

  // About one bare key package in two hundred reads as the start of a
  // PublicMessage whose lengths run past the end, and the message decoder
  // throws on it instead of declining.
  test("a bare key package that looks like a broken PublicMessage is still added", async () => {
    let bare;
    for (let tries = 0; bare === undefined && tries < 5000; tries++) {
      const kp = await keyPackage("lookalike");
      const bytes = encodeKeyPackage(kp.publicPackage);
      try {
        decodeMlsMessage(bytes, 0);
      } catch {
        bare = Buffer.from(bytes).toString("hex");
      }
    }
    assert.ok(bare !== undefined, "no such key package found");
    assert.equal((await guest.call("add", { key_packages: [bare] })).epoch, 3);
    const { members } = await guest.call("members");
    assert.equal(members.at(-1).identity, hex("lookalike"));
  });
});
