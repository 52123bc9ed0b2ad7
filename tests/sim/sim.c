/* quendrel_sim: members running the reference loop over a seeded, faulty
 * network, in one process.
 *
 *   quendrel_sim --seed S --count N --members M --epochs E [--verbose]
 *
 * Each of the N runs (seeds S, S+1, ...) starts a group of M members and
 * keeps it busy until it has moved E epochs: payloads of every kind, members
 * invited and removed, members restored from their saved state as in a new
 * process, members that stall for a while (they neither hear nor answer),
 * coordinators that go away for a while or for good. The network
 * drops, duplicates, delays and reorders every message. Then the network
 * heals and the run checks:
 *   - no member seals two frames (or SFrame frames) with the same key and
 *     nonce on its own streams;
 *   - no payload is accepted twice by one member process;
 *   - every accepted payload is what its sender sent;
 *   - within a bounded time every live member is in the group, at the same
 *     MLS and node epoch, its node ACTIVE, with the same roster;
 *   - then one more payload from every member reaches every other one.
 * Every random choice comes from the seed; a failure prints the seed and the
 * step (the simulated millisecond), and running that seed alone replays it. */
#include <inttypes.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "member_loop.h"

/* ---- Randomness ----------------------------------------------------------- */

static uint64_t rng_state;

/* Each call advances the shared state by a fixed odd step and scrambles the result, so every draw
   follows from the seed that run() stores in rng_state, and rerunning one seed repeats every
   choice. */
static uint64_t rnd(void) {
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
/* n of 0 returns 0 without calling rnd(), so the random stream is not advanced. Otherwise the
   result is in [0, n). */
static uint64_t below(uint64_t n) { return n == 0 ? 0 : rnd() % n; }
/* The top 53 bits, divided by 2^53, give a double in [0, 1). It is below p with probability p, so
   chance(0.06) is true about 6 times in 100. */
static bool chance(double p) { return (double)(rnd() >> 11) / 9007199254740992.0 < p; }

/* Memory comes back zeroed. A size of 0 still allocates one byte, so net_push and send_payload get
   a non-NULL pointer to memcpy 0 bytes into and later free. Running out of memory ends the process
   with status 2. */
static void* xalloc(size_t n) {
  void* p = calloc(1, n == 0 ? 1 : n);
  if (p == NULL) {
    fputs("sim: out of memory\n", stderr);
    exit(2);
  }
  return p;
}

/* ---- The run's state ------------------------------------------------------ */

enum { MAX_SLOTS = 16, TICK = 10 };

/* OUT slots have no loop and can be picked to join. LIVE slots hold a loop. DEAD slots wait for
   restore_at to come back from their saved state. */
typedef enum { SLOT_OUT, SLOT_LIVE, SLOT_DEAD } SlotState;

typedef struct {
  SlotState state;
  qm_loop* loop;
  /* Bumped on every restore and join. It keys the accepted set and the epoch records, so a new
     process of the same member may accept a payload again without that counting as a duplicate. */
  uint32_t incarnation; /* one per process of the member */
  /* The bytes of the member's latest QM_PERSIST output, owned by the slot. kill_member lets only a
     slot with saved state come back. */
  uint8_t* saved;
  size_t saved_len;
  uint64_t restore_at; /* SLOT_DEAD: 0 = gone for good */
  /* While now is below this, the member gets no timer ticks. Messages due for it are dropped, not
     queued. */
  uint64_t paused_until; /* a live member that neither hears nor answers until then */
  /* Set once a removal is asked for, so is_member no longer picks this member to send, ask or be
     killed. */
  bool leaving;
} Slot;

/* at is the simulated delivery time. order is a run-wide push counter that breaks ties, so
   messages due at one time arrive in the order they were pushed. */
typedef struct {
  uint64_t at, order;
  uint32_t from, to;
  uint8_t* data;
  size_t len;
} Msg;

/* Entry uid-1 records payload uid. content keeps the bytes the sender passed, which handle_payload
   compares against. For audio, len is also the value a receiver must report. */
typedef struct {
  uint32_t sender;
  qm_payload_kind kind;
  uint32_t len;
  uint8_t* content;
} Sent;

/* A set of 64-bit keys (open addressing), for nonces and deliveries. */
typedef struct {
  /* cap is 0 or a power of two, and a 0 entry marks an empty slot. */
  uint64_t* keys;
  size_t cap, n;
} Set;

/* A 64-bit avalanche mix. Keys that differ in a few bits land far apart in the table, and fields
   XORed together before or after mixing do not cancel out. */
static uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

/* Adds key (never 0); false when it was there already. */
static bool set_add(Set* s, uint64_t key) {
  /* 0 marks an empty slot, so a key of 0 is stored as 1 and the two count as one entry. */
  if (key == 0) key = 1;
  /* Grows before the load would pass one half, starting at 1024 and doubling so cap stays a power
     of two. Example: at cap 1024 the 512th key fits, since 2*512 is not above 1024. Adding the
     513th makes 2*513 = 1026, so the table grows to 2048 first. The recursive adds into the bigger
     table never grow it again. */
  if (2 * (s->n + 1) > s->cap) {
    Set bigger = {xalloc((s->cap ? s->cap * 2 : 1024) * sizeof(uint64_t)), s->cap ? s->cap * 2 : 1024, 0};
    for (size_t i = 0; i < s->cap; i++) {
      if (s->keys[i] != 0) set_add(&bigger, s->keys[i]);
    }
    free(s->keys);
    *s = bigger;
  }
  /* Linear probing from the mixed key, masked to cap. The half-empty table guarantees an empty
     slot, so the loop ends. */
  for (size_t i = mix(key) & (s->cap - 1);; i = (i + 1) & (s->cap - 1)) {
    if (s->keys[i] == key) return false;
    if (s->keys[i] == 0) {
      s->keys[i] = key;
      s->n++;
      return true;
    }
  }
}

/* Zeroing cap makes the next set_add allocate a fresh table, which lets run() reuse the set for
   the next seed. */
static void set_free(Set* s) {
  free(s->keys);
  memset(s, 0, sizeof *s);
}

/* One global state for the current run. run() resets it per seed, while violations and verbose
   carry across all runs. */
static struct {
  uint64_t seed;
  uint64_t now;
  uint32_t n_slots;
  /* Indexed by node id from 1 to n_slots. Slot 0 is unused, so ids can index the array directly. */
  Slot slots[MAX_SLOTS + 1]; /* by node id, 1.. */
  /* Pending messages in no particular order. step() picks out the due ones and sorts only those. */
  Msg* net;
  size_t n_net, cap_net;
  uint64_t order;
  bool faults;
  Sent* sent;
  size_t n_sent, cap_sent;
  /* nonces and media_nonces hold key/nonce fingerprints of envelope and media seals. seals holds
     each fingerprint combined with its frame bytes, so an exact resend can be told apart. accepted
     holds (receiver, incarnation, uid). */
  Set nonces, media_nonces, seals, accepted;
  unsigned violations;
  bool verbose;
  /* The final round: which (receiver, payload) arrived. */
  uint64_t final_first;
} S;

/* Prints the seed and simulated millisecond so the failure can be replayed alone. The count feeds
   main's exit status. */
static void violation(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  printf("sim: seed %" PRIu64 " step %" PRIu64 ": invariant violated: ", S.seed, S.now);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  S.violations++;
}

/* ---- What a member sealed ---------------------------------------------------
 *
 * The sim reads the frame envelope (a CBOR map with text keys) only to learn
 * the epoch, stream and sequence number that made each seal's key and nonce. */

static bool cbor_head(const uint8_t** p, const uint8_t* end, uint8_t* major, uint64_t* value) {
  /* Reads one CBOR head and advances *p. The top 3 bits are the major type. An info value below 24
     is the value itself, and 24 to 27 are followed by 1, 2, 4 or 8 big-endian bytes. Example: 0x19
     0x01 0x00 gives major 0, value 256. Info 28 to 31, which includes indefinite lengths, and
     truncated input both return false. */
  if (*p >= end) return false;
  const uint8_t b = *(*p)++;
  *major = b >> 5;
  const uint8_t info = b & 31;
  if (info < 24) {
    *value = info;
    return true;
  }
  const int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
  if (n == 0 || end - *p < n) return false;
  *value = 0;
  for (int i = 0; i < n; i++) *value = *value << 8 | *(*p)++;
  return true;
}

/* Needs a map (major 5) whose keys are text strings. Text and byte string values are skipped.
   Unsigned integer values are matched against the four key names. Any other value type, such as a
   nested map, array or negative number, makes the envelope unreadable. Success means four matches
   were counted. */
static bool envelope_fields(const uint8_t* p, size_t len, uint64_t* ep, uint64_t* st, uint64_t* sid, uint64_t* seq) {
  const uint8_t* end = p + len;
  uint8_t major;
  uint64_t entries, v;
  if (!cbor_head(&p, end, &major, &entries) || major != 5) return false;
  int found = 0;
  for (uint64_t i = 0; i < entries; i++) {
    uint64_t klen;
    if (!cbor_head(&p, end, &major, &klen) || major != 3 || (uint64_t)(end - p) < klen) return false;
    const uint8_t* key = p;
    p += klen;
    if (!cbor_head(&p, end, &major, &v)) return false;
    if (major == 2 || major == 3) {
      if ((uint64_t)(end - p) < v) return false;
      p += v;
      continue;
    }
    if (major != 0) return false;
/* sizeof on a string literal counts its terminator, so sizeof name - 1 is the key's length. The
   length and the bytes must both match. */
#define KEY(name) (klen == sizeof name - 1 && memcmp(key, name, klen) == 0)
    if (KEY("ep")) *ep = v, found++;
    if (KEY("st")) *st = v, found++;
    if (KEY("sid")) *sid = v, found++;
    if (KEY("seq")) *seq = v, found++;
#undef KEY
  }
  return found == 4;
}

/* RFC 9605 header: config byte |X|K(3)|Y|C(3)|, then the KID and CTR. */
static bool sframe_header(const uint8_t* p, size_t len, uint64_t* kid, uint64_t* ctr) {
  /* Only checks that the header fits. Example: config 0xA1 has X set, so the KID takes ((0xA1 >>
     4) & 7) + 1 = 3 extra bytes. Y is clear, so the CTR is the inline 1. The frame needs at least
     4 bytes. */
  if (len < 1) return false;
  const uint8_t c = p[0];
  size_t at = 1;
  const bool x = c & 0x80, y = c & 0x08;
  const size_t klen = x ? ((c >> 4) & 7) + 1 : 0, clen = y ? (c & 7) + 1 : 0;
  if (len < at + klen + clen) return false;
  *kid = x ? 0 : (c >> 4) & 7;
  for (size_t i = 0; i < klen; i++) *kid = *kid << 8 | p[at++];
  *ctr = y ? 0 : c & 7;
  for (size_t i = 0; i < clen; i++) *ctr = *ctr << 8 | p[at++];
  return true;
}

/* 64-bit FNV-1a over the whole message, used only to tell one sealed frame from another. */
static uint64_t content_hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

/* A key and nonce seen before is a violation unless it is the same sealed
 * frame going to another member. */
static bool first_seal(Set* nonces, uint64_t key, const uint8_t* m, size_t len) {
  /* Both adds always run, so the frame fingerprint is recorded even on a first seal. A key/nonce
     seen before is forgiven only when these exact bytes were seen with it, which happens when one
     frame goes to several members. */
  const bool same_frame = !set_add(&S.seals, mix(key ^ content_hash(m, len)));
  return set_add(nonces, key) || same_frame;
}

/* The fingerprint of the group state a member was in at an epoch: two
 * states that reached one epoch number apart (a fork) hold other keys. */
typedef struct {
  uint32_t member, incarnation;
  uint64_t epoch, fingerprint;
} EpochSeen;
static EpochSeen* epochs_seen;
static size_t n_epochs_seen, cap_epochs_seen;

/* Scans back to the newest record for this member, process and epoch. An equal fingerprint adds
   nothing. A different one, meaning the state changed at the same epoch number, is appended, and
   state_of's backward scan then finds it first. */
static void note_epoch(uint32_t member, uint32_t incarnation, uint64_t epoch, uint64_t fp) {
  for (size_t i = n_epochs_seen; i-- > 0;) {
    const EpochSeen* e = &epochs_seen[i];
    if (e->member == member && e->incarnation == incarnation && e->epoch == epoch) {
      if (e->fingerprint == fp) return;
      break;
    }
  }
  if (n_epochs_seen == cap_epochs_seen) {
    cap_epochs_seen = cap_epochs_seen ? cap_epochs_seen * 2 : 256;
    epochs_seen = realloc(epochs_seen, cap_epochs_seen * sizeof *epochs_seen);
    if (epochs_seen == NULL) exit(2);
  }
  epochs_seen[n_epochs_seen++] = (EpochSeen){member, incarnation, epoch, fp};
}

/* Mixed into nonce keys, so two states that share an epoch number but hold other keys do not look
   like a reused nonce. Returns the live status when it is at that epoch, else the newest record of
   this process, else 0. */
static uint64_t state_of(uint32_t member, uint64_t epoch) {
  const qm_status st = qm_loop_status(S.slots[member].loop);
  if (st.mls_epoch == epoch && st.epoch_fingerprint != 0) return st.epoch_fingerprint;
  for (size_t i = n_epochs_seen; i-- > 0;) {
    const EpochSeen* e = &epochs_seen[i];
    if (e->member == member && e->incarnation == S.slots[member].incarnation && e->epoch == epoch) return e->fingerprint;
  }
  return 0;
}

/* The first byte tags the message and the body starts at offset 5. Messages shorter than 5 bytes,
   and tags other than 'F' and 'M', are not checked. */
static void check_seal(uint32_t from, const uint8_t* m, size_t len) {
  if (len < 5) return;
  if (m[0] == 'F') {
    uint64_t ep = 0, st = 0, sid = 0, seq = 0;
    if (!envelope_fields(m + 5, len - 5, &ep, &st, &sid, &seq)) {
      violation("member %u sent a frame the sim cannot read", from);
      return;
    }
    /* Epoch, stream (st, sid), sequence number and group state all go into one key. A repeat of
       all four, with other bytes, is a second seal under one key and nonce. */
    const uint64_t key = mix(ep * 0x100000001b3ull ^ mix(st << 40 ^ sid) ^ mix(seq + 0x9e37) ^ state_of(from, ep));
    if (!first_seal(&S.nonces, key, m, len)) {
      violation("member %u sealed a second frame under one key and nonce (epoch %" PRIu64 ", stream %" PRIu64
                " %" PRIu64 ", seq %" PRIu64 ")",
                from, ep, st, sid, seq);
    }
  } else if (m[0] == 'M' && len > 13) {
    uint64_t ep = 0, kid = 0, ctr = 0;
    /* The epoch is 8 little-endian bytes at m[5..12], with m[12] most significant. The SFrame
       header follows at offset 13. len > 13 guarantees at least its config byte. */
    for (int i = 7; i >= 0; i--) ep = ep << 8 | m[5 + i];
    /* An SFrame header too short to parse is skipped without a violation, unlike an unreadable
       envelope. */
    if (!sframe_header(m + 13, len - 13, &kid, &ctr)) return;
    if (!first_seal(&S.media_nonces, mix(ep ^ mix(kid << 1 ^ mix(ctr)) ^ state_of(from, ep)), m, len)) {
      violation("member %u sealed a second media frame under one key and nonce (KID %" PRIx64 ", CTR %" PRIu64 ")",
                from, kid, ctr);
    }
  }
}

/* ---- Network --------------------------------------------------------------- */

static void net_push(uint32_t from, uint32_t to, const uint8_t* data, size_t len, uint64_t delay) {
  /* Copies the bytes, so the sender's output can be released right after. Each message gets a
     unique, increasing order for step()'s tie-break. */
  if (S.n_net == S.cap_net) {
    S.cap_net = S.cap_net ? S.cap_net * 2 : 1024;
    S.net = realloc(S.net, S.cap_net * sizeof *S.net);
    if (S.net == NULL) exit(2);
  }
  Msg* m = &S.net[S.n_net++];
  m->at = S.now + delay;
  m->order = S.order++;
  m->from = from;
  m->to = to;
  m->data = xalloc(len);
  memcpy(m->data, data, len);
  m->len = len;
}

/* When healed, every message takes 10 ms. Equal delays plus the order tie-break then deliver in
   send order. Under faults, 15% take 100 to 1199 ms and the rest 5 to 39 ms, which reorders them. */
static uint64_t delay(void) {
  if (!S.faults) return 10; /* healed: in order */
  if (chance(0.15)) return 100 + below(1100);
  return 5 + below(35);
}

/* Under faults, 6% of messages are dropped, and 6% of the rest are pushed twice with independent
   delays. When healed, no random draws are made here. */
static void transmit(uint32_t from, uint32_t to, const uint8_t* data, size_t len) {
  if (S.faults && chance(0.06)) return;
  net_push(from, to, data, len, delay());
  if (S.faults && chance(0.06)) net_push(from, to, data, len, delay());
}

/* ---- Members ---------------------------------------------------------------- */

static void handle_payload(uint32_t receiver, const qm_output* o) {
  /* Media carries the uid in the first 8 bytes of its content, as send_payload wrote it. Other
     kinds carry it in o->id. Uid 0 or one past n_sent was never sent. */
  uint64_t uid = 0;
  if (o->payload_kind == QM_MEDIA) {
    if (o->len >= 8) memcpy(&uid, o->data, 8);
  } else {
    uid = o->id;
  }
  if (uid == 0 || uid > S.n_sent) {
    violation("member %u accepted a payload nobody sent (id %" PRIu64 ")", receiver, uid);
    return;
  }
  const Sent* s = &S.sent[uid - 1];
  /* Text and media must match byte for byte. Audio must report the sent length as its value. Any
     other kind must report 100. */
  bool same = s->sender == o->from && s->kind == o->payload_kind;
  if (o->payload_kind == QM_TEXT || o->payload_kind == QM_MEDIA) {
    same = same && o->len == s->len && memcmp(o->data, s->content, s->len) == 0;
  } else if (o->payload_kind == QM_AUDIO) {
    same = same && o->value == s->len;
  } else {
    same = same && o->value == 100;
  }
  if (!same) violation("member %u accepted payload %" PRIu64 " not as member %u sent it", receiver, uid, s->sender);
  /* The key includes the incarnation, so only a second accept within one process is a duplicate. */
  const uint64_t key = mix((uint64_t)receiver << 48 ^ (uint64_t)S.slots[receiver].incarnation << 32 ^ uid);
  if (!set_add(&S.accepted, key)) violation("member %u accepted payload %" PRIu64 " twice", receiver, uid);
  if (uid >= S.final_first && S.final_first != 0) {
    /* counted by the final round through the accepted set */
  }
}

/* Handles outputs until the loop has none left. A send with to == 0 goes to every other live slot,
   including stalled and leaving ones, whose copies step() may drop. A persist hands its buffer to
   the slot, so o.data is cleared before release. Afterwards the member's current epoch fingerprint
   is recorded. */
static void drain(uint32_t id) {
  Slot* s = &S.slots[id];
  qm_output o;
  while (s->loop != NULL && qm_loop_next_output(s->loop, &o)) {
    switch (o.kind) {
      case QM_SEND:
        check_seal(id, o.data, o.len);
        if (o.to != 0) {
          transmit(id, o.to, o.data, o.len);
        } else {
          for (uint32_t to = 1; to <= S.n_slots; to++) {
            if (to != id && S.slots[to].state == SLOT_LIVE) transmit(id, to, o.data, o.len);
          }
        }
        break;
      case QM_PERSIST:
        free(s->saved);
        s->saved = o.data;
        s->saved_len = o.len;
        o.data = NULL;
        break;
      case QM_PAYLOAD:
        handle_payload(id, &o);
        break;
      case QM_NOTE:
        if (S.verbose) printf("  %7" PRIu64 " m%u %.*s\n", S.now, id, (int)o.len, (const char*)o.data);
        break;
    }
    qm_output_release(&o);
  }
  if (s->loop != NULL) {
    const qm_status st = qm_loop_status(s->loop);
    if (st.epoch_fingerprint != 0) note_epoch(id, s->incarnation, st.mls_epoch, st.epoch_fingerprint);
  }
}

/* Only a member with saved state can come back. Without it, or with restore_at 0, the slot goes
   OUT and can later rejoin only as a fresh joiner. So every DEAD slot has saved state. */
static void kill_member(uint32_t id, uint64_t restore_at) {
  Slot* s = &S.slots[id];
  qm_loop_destroy(s->loop);
  s->loop = NULL;
  s->state = SLOT_DEAD;
  s->restore_at = s->saved != NULL ? restore_at : 0;
  if (S.verbose) printf("  %7" PRIu64 " m%u goes away (%s)\n", S.now, id, s->restore_at ? "comes back" : "for good");
  if (s->restore_at == 0) s->state = SLOT_OUT;
}

/* Starts a new process from the last persisted bytes. A failed restore is a violation and leaves
   the slot OUT with no loop, which drain tolerates. */
static void restore_member(uint32_t id) {
  Slot* s = &S.slots[id];
  s->loop = qm_loop_restore(s->saved, s->saved_len, NULL, S.now);
  s->incarnation++;
  s->state = SLOT_LIVE;
  s->leaving = false;
  if (s->loop == NULL) {
    violation("member %u did not restore from its saved state", id);
    s->state = SLOT_OUT;
  }
  if (S.verbose) printf("  %7" PRIu64 " m%u restored in a new process\n", S.now, id);
  drain(id);
}

/* Any old saved state is freed, so the member joins with a fresh state and a new incarnation. */
static void start_joiner(uint32_t id) {
  Slot* s = &S.slots[id];
  free(s->saved);
  s->saved = NULL;
  s->saved_len = 0;
  s->loop = qm_loop_create_joiner(id, NULL, S.now);
  s->incarnation++;
  s->state = SLOT_LIVE;
  s->leaving = false;
  if (S.verbose) printf("  %7" PRIu64 " m%u asks to join\n", S.now, id);
  drain(id);
}

/* in_group counts only live members whose loop reports QM_MEMBER. */
static uint32_t live_count(bool in_group) {
  uint32_t n = 0;
  for (uint32_t id = 1; id <= S.n_slots; id++) {
    const Slot* s = &S.slots[id];
    if (s->state == SLOT_LIVE && (!in_group || qm_loop_status(s->loop).phase == QM_MEMBER)) n++;
  }
  return n;
}

/* A live member picked at random, with a filter; 0 when none. */
static uint32_t pick(bool (*want)(uint32_t)) {
  uint32_t ids[MAX_SLOTS], n = 0;
  for (uint32_t id = 1; id <= S.n_slots; id++) {
    if (want(id)) ids[n++] = id;
  }
  return n == 0 ? 0 : ids[below(n)];
}

/* Excludes members that are leaving or stalled, so they are never picked to send, ask, stall again
   or be killed. */
static bool is_member(uint32_t id) {
  const Slot* s = &S.slots[id];
  return s->state == SLOT_LIVE && !s->leaving && S.now >= s->paused_until &&
         qm_loop_status(s->loop).phase == QM_MEMBER;
}
static bool is_out(uint32_t id) { return S.slots[id].state == SLOT_OUT; }
static bool is_coordinator(uint32_t id) { return is_member(id) && qm_loop_status(S.slots[id].loop).coordinator; }
static bool is_saved_member(uint32_t id) { return is_member(id) && S.slots[id].saved != NULL; }

/* The uid is taken only if the loop accepts, so refused sends leave no gap. The format is drawn
   for every kind. Audio bytes repeat the uid's low byte. A signal has no content. Returns 0 when
   refused. */
static uint64_t send_payload(uint32_t id, qm_payload_kind kind) {
  Slot* s = &S.slots[id];
  uint8_t content[48];
  const uint64_t uid = S.n_sent + 1;
  size_t len = 0;
  bool ok = false;
  const uint8_t format = (uint8_t)below(3);
  if (kind == QM_TEXT) {
    len = (size_t)snprintf((char*)content, sizeof content, "text %" PRIu64 " from %u", uid, id);
    ok = qm_loop_send_text(s->loop, uid, content, len, format, S.now);
  } else if (kind == QM_AUDIO) {
    len = 1 + below(40);
    memset(content, (int)uid, len);
    ok = qm_loop_send_audio(s->loop, (uint32_t)uid, content, len, format, S.now);
  } else if (kind == QM_SIGNAL) {
    ok = qm_loop_send_signal(s->loop, (uint32_t)uid, format, S.now);
  } else {
    memcpy(content, &uid, 8);
    len = 8 + below(32);
    for (size_t i = 8; i < len; i++) content[i] = (uint8_t)rnd();
    ok = qm_loop_send_media(s->loop, content, len, S.now);
  }
  if (ok) {
    if (S.n_sent == S.cap_sent) {
      S.cap_sent = S.cap_sent ? S.cap_sent * 2 : 256;
      S.sent = realloc(S.sent, S.cap_sent * sizeof *S.sent);
      if (S.sent == NULL) exit(2);
    }
    Sent* r = &S.sent[S.n_sent++];
    r->sender = id;
    r->kind = kind;
    r->len = (uint32_t)len;
    r->content = xalloc(len);
    memcpy(r->content, content, len);
  }
  drain(id);
  return ok ? uid : 0;
}

/* ---- Time ------------------------------------------------------------------- */

static int msg_cmp(const void* a, const void* b) {
  const Msg *x = a, *y = b;
  if (x->at != y->at) return x->at < y->at ? -1 : 1;
  return x->order < y->order ? -1 : x->order > y->order;
}

/* One step of TICK milliseconds: deliver what is due, in order, then run
 * every member's timers. */
static void step(void) {
  S.now += TICK;
  size_t due = 0;
  for (size_t i = 0; i < S.n_net; i++) {
    /* Swaps due messages to the front, keeping the rest. They are then copied out and the
       remainder shifted down. */
    if (S.net[i].at <= S.now) {
      Msg t = S.net[due];
      S.net[due++] = S.net[i];
      S.net[i] = t;
    }
  }
  Msg* batch = xalloc(due * sizeof *batch);
  if (due > 0) {
    memcpy(batch, S.net, due * sizeof *batch);
    memmove(S.net, S.net + due, (S.n_net - due) * sizeof *S.net);
    S.n_net -= due;
  }
  qsort(batch, due, sizeof *batch, msg_cmp);
  for (size_t i = 0; i < due; i++) {
    Slot* s = &S.slots[batch[i].to];
    /* A message for a slot that is not live, or is stalled, is dropped but still freed. */
    if (s->state == SLOT_LIVE && S.now >= s->paused_until) {
      qm_loop_receive(s->loop, batch[i].from, batch[i].data, batch[i].len, S.now);
      drain(batch[i].to);
    }
    free(batch[i].data);
  }
  free(batch);
  for (uint32_t id = 1; id <= S.n_slots; id++) {
    Slot* s = &S.slots[id];
    if (s->state == SLOT_DEAD && s->restore_at != 0 && S.now >= s->restore_at) restore_member(id);
    if (s->state != SLOT_LIVE || S.now < s->paused_until) continue;
    qm_loop_tick(s->loop, S.now);
    drain(id);
    if (qm_loop_status(s->loop).phase == QM_LEFT) {
      qm_loop_destroy(s->loop);
      s->loop = NULL;
      s->state = SLOT_OUT;
      free(s->saved);
      s->saved = NULL;
      if (S.verbose) printf("  %7" PRIu64 " m%u has left\n", S.now, id);
    }
  }
}

/* The highest MLS epoch among live members that are in the group, or 0 when none are. */
static uint64_t max_epoch(void) {
  uint64_t e = 0;
  for (uint32_t id = 1; id <= S.n_slots; id++) {
    if (S.slots[id].state == SLOT_LIVE) {
      const qm_status st = qm_loop_status(S.slots[id].loop);
      if (st.mls_epoch > e && st.phase == QM_MEMBER) e = st.mls_epoch;
    }
  }
  return e;
}

/* Every live member in the group, in step, ACTIVE, with one roster: the
 * live members. */
static bool converged(char* why, size_t n) {
  const qm_status* first = NULL;
  qm_status st[MAX_SLOTS + 1];
  uint32_t live[MAX_SLOTS + 1] = {0};
  for (uint32_t id = 1; id <= S.n_slots; id++) {
    if (S.slots[id].state != SLOT_LIVE) continue;
    live[id] = 1;
    st[id] = qm_loop_status(S.slots[id].loop);
    /* The comma operator writes the reason and then returns false. */
    if (st[id].phase != QM_MEMBER) return snprintf(why, n, "member %u is not in the group (phase %d)", id, st[id].phase), false;
    if (st[id].node_epoch != st[id].mls_epoch || st[id].node_state != 3 || st[id].transition) {
      return snprintf(why, n, "member %u: node epoch %" PRIu64 ", MLS epoch %" PRIu64 ", node state %d, transition %d", id,
                      st[id].node_epoch, st[id].mls_epoch, st[id].node_state, st[id].transition),
             false;
    }
    if (first == NULL) first = &st[id];
    if (st[id].mls_epoch != first->mls_epoch) {
      return snprintf(why, n, "member %u at epoch %" PRIu64 ", member %u at %" PRIu64, id, st[id].mls_epoch,
                      first->node_id, first->mls_epoch),
             false;
    }
  }
  for (uint32_t id = 1; id <= S.n_slots; id++) {
    if (!live[id]) continue;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < st[id].roster_len; i++) {
      const uint32_t r = st[id].roster[i];
      if (r == 0) continue;
      /* Roster entries of 0 are skipped. An id above n_slots or of a slot that is not live fails. */
      if (r > S.n_slots || !live[r]) return snprintf(why, n, "member %u still lists member %u", id, r), false;
      seen++;
    }
    if (seen != live_count(false)) return snprintf(why, n, "member %u lists %u members, not %u", id, seen, live_count(false)), false;
  }
  return true;
}

/* ---- One run ---------------------------------------------------------------- */

static void churn(void) {
  /* target is the requested member count M, since n_slots is M + 2. One draw in 0..99 picks the
     action: below 30 invite, 30 to 54 remove, 55 to 69 kill and restore, 70 to 79 stall, otherwise
     kill a coordinator. Well under target forces an invite, and well over it forces a remove. */
  const uint32_t members = live_count(true);
  const uint32_t target = S.n_slots - 2;
  uint64_t what = below(100);
  if (members < target - 1 && what >= 30) what = 0;   /* mostly invite */
  if (members > target + 1 && what < 30) what = 30;   /* mostly remove */
  if (what < 30) {
    const uint32_t id = pick(is_out);
    if (id != 0) start_joiner(id);
  } else if (what < 55) {
    const uint32_t id = pick(is_member), asker = pick(is_member);
    /* The removed member is told to leave, and a different member asks the group to remove it.
       This only happens with more than 2 members in the group. */
    if (id != 0 && asker != 0 && asker != id && members > 2) {
      if (S.verbose) printf("  %7" PRIu64 " m%u asks to remove m%u\n", S.now, asker, id);
      S.slots[id].leaving = true;
      qm_loop_leave(S.slots[id].loop);
      qm_loop_request_remove(S.slots[asker].loop, id, S.now);
    }
  } else if (what < 70) {
    const uint32_t id = pick(is_saved_member);
    if (id != 0) {
      /* Restore at now + 1 brings the member back in the next step, from whatever it persisted
         last. */
      kill_member(id, S.now + 1);
    }
  } else if (what < 80) {
    /* A member that stops answering for a while (a stalled process). */
    const uint32_t id = pick(is_member);
    if (id != 0) {
      /* A stall of 1 to 10 s. */
      S.slots[id].paused_until = S.now + 1000 + below(9000);
      if (S.verbose) printf("  %7" PRIu64 " m%u stalls until %" PRIu64 "\n", S.now, id, S.slots[id].paused_until);
    }
  } else {
    const uint32_t id = pick(is_coordinator);
    /* 60% of the time the coordinator comes back after 1 to 7 s, otherwise it is gone for good.
       With no pick, or only 2 members, chance() is not drawn. */
    if (id != 0 && members > 2) kill_member(id, chance(0.6) ? S.now + 1000 + below(6000) : 0);
  }
}

/* Slot 1 founds the group and slots 2..M join. The two slots above M start OUT as spares for
   invites. Earlier runs destroyed their loops, and the memset clears their freed pointers. */
static bool run(uint64_t seed, uint32_t n_members, uint32_t epochs) {
  memset(&S.slots, 0, sizeof S.slots);
  S.seed = seed;
  rng_state = seed;
  S.now = 0;
  S.order = 0;
  S.faults = true;
  S.n_slots = n_members + 2;
  S.final_first = 0;
  const unsigned violations_before = S.violations;

  S.slots[1].loop = qm_loop_create_group(1, NULL, S.now);
  S.slots[1].state = SLOT_LIVE;
  S.slots[1].incarnation = 1;
  drain(1);
  for (uint32_t id = 2; id <= n_members; id++) start_joiner(id);

  /* The busy phase: until the group has moved E epochs (or long past it). */
  const uint64_t deadline = 20000 + (uint64_t)epochs * 6000;
  uint64_t next_churn = 3000, next_payload = 100;
  /* Ends at 20 s + 6 s per epoch, or once some member reaches epoch E + M, since joins also move
     epochs. Example: M 3, E 10 stops at epoch 13 or at 80000 ms. */
  while (S.now < deadline && max_epoch() < (uint64_t)epochs + n_members) {
    step();
    if (S.now >= next_payload) {
      const uint32_t id = pick(is_member);
      if (id != 0) send_payload(id, (qm_payload_kind)(1 + below(4)));
      next_payload = S.now + 20 + below(120);
    }
    if (S.now >= next_churn) {
      churn();
      next_churn = S.now + 1500 + below(3000);
    }
  }
  const uint64_t busy_end = S.now;

  /* The network heals; members that were to come back come back now. */
  S.faults = false;
  /* Lifting every stall and restoring every DEAD slot gives convergence a full group to work with. */
  for (uint32_t id = 1; id <= S.n_slots; id++) S.slots[id].paused_until = 0;
  for (uint32_t id = 1; id <= S.n_slots; id++) {
    if (S.slots[id].state == SLOT_DEAD) restore_member(id);
  }
  /* With nobody live, slot 1 founds a new group so the rest of the run has someone to check. */
  if (live_count(false) == 0) {
    S.slots[1].loop = qm_loop_create_group(1, NULL, S.now);
    S.slots[1].state = SLOT_LIVE;
    S.slots[1].incarnation++;
  }
  char why[256] = "";
  const uint64_t heal_limit = 60000;
  bool ok = false;
  while (S.now - busy_end < heal_limit) {
    step();
    /* now advances by 10, so convergence is checked every 20 steps (200 ms) for up to 60 s. */
    if (S.now % 200 == 0 && converged(why, sizeof why)) {
      ok = true;
      break;
    }
  }
  if (!ok) {
    printf("sim: seed %" PRIu64 " step %" PRIu64 ": no convergence %" PRIu64 " ms after healing: %s\n", seed, S.now,
           heal_limit, why);
  }

  /* The last round: one text from every member to every other. */
  if (ok) {
    /* Sent only after convergence. 100 steps are 1 s at the healed 10 ms delay. */
    uint64_t uids[MAX_SLOTS + 1] = {0};
    for (uint32_t id = 1; id <= S.n_slots; id++) {
      if (S.slots[id].state == SLOT_LIVE) {
        uids[id] = send_payload(id, QM_TEXT);
        if (uids[id] == 0) {
          printf("sim: seed %" PRIu64 " step %" PRIu64 ": member %u cannot send after convergence\n", seed, S.now, id);
          ok = false;
        }
      }
    }
    for (int i = 0; i < 100; i++) step();
    for (uint32_t from = 1; ok && from <= S.n_slots; from++) {
      for (uint32_t to = 1; uids[from] != 0 && to <= S.n_slots; to++) {
        if (to == from || S.slots[to].state != SLOT_LIVE) continue;
        const uint64_t key = mix((uint64_t)to << 48 ^ (uint64_t)S.slots[to].incarnation << 32 ^ uids[from]);
        /* set_add returning true means this receiver had not accepted the text. */
        if (set_add(&S.accepted, key)) {
          printf("sim: seed %" PRIu64 " step %" PRIu64 ": the last text of member %u did not reach member %u\n", seed,
                 S.now, from, to);
          ok = false;
        }
      }
    }
  }
  if (S.verbose || !ok) {
    printf("sim: seed %" PRIu64 ": %s at epoch %" PRIu64 ", %zu payloads sent, %u live members\n", seed,
           ok ? "converged" : "NOT converged", max_epoch(), S.n_sent, live_count(false));
  }

  /* Frees the run's loops, saved states, queued messages, records and sets. Growable arrays keep
     their capacity for the next seed. */
  for (uint32_t id = 1; id <= S.n_slots; id++) {
    qm_loop_destroy(S.slots[id].loop);
    free(S.slots[id].saved);
  }
  for (size_t i = 0; i < S.n_net; i++) free(S.net[i].data);
  S.n_net = 0;
  for (size_t i = 0; i < S.n_sent; i++) free(S.sent[i].content);
  S.n_sent = 0;
  set_free(&S.nonces);
  set_free(&S.media_nonces);
  set_free(&S.seals);
  n_epochs_seen = 0;
  set_free(&S.accepted);
  (void)violations_before;
  return ok;
}

/* Defaults: seed 1, one run, 3 members, 10 epochs. A flag missing its value, or any unknown
   argument, prints usage and exits with 2. */
int main(int argc, char** argv) {
  uint64_t seed = 1, count = 1, members = 3, epochs = 10;
  for (int i = 1; i < argc; i++) {
    const bool has_value = i + 1 < argc;
    if (strcmp(argv[i], "--seed") == 0 && has_value) {
      seed = strtoull(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--count") == 0 && has_value) {
      count = strtoull(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--members") == 0 && has_value) {
      members = strtoull(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--epochs") == 0 && has_value) {
      epochs = strtoull(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--verbose") == 0) {
      S.verbose = true;
    } else {
      fprintf(stderr, "usage: %s --seed S --count N --members M --epochs E [--verbose]\n", argv[0]);
      return 2;
    }
  }
  /* Slots 1 to M + 2 are used by node id, so M can be 2 to MAX_SLOTS - 2. */
  if (members < 2 || members + 2 > MAX_SLOTS) {
    fprintf(stderr, "sim: --members must be 2 to %d\n", MAX_SLOTS - 2);
    return 2;
  }
  uint64_t converged_runs = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (run(seed + i, (uint32_t)members, (uint32_t)epochs)) converged_runs++;
  }
  free(S.net);
  free(S.sent);
  free(epochs_seen);
  printf("sim: %" PRIu64 " seeds, %" PRIu64 " converged, %u invariant violations\n", count, converged_runs,
         S.violations);
  /* Exits 0 only when every run converged and no run in the batch had a violation. */
  return converged_runs == count && S.violations == 0 ? 0 : 1;
}
