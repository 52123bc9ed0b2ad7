/* The reference member loop: see member_loop.h for how a host drives it and
 * the README's "The host's loop" for the rules it follows. */
#include "member_loop.h"

#include <jansson.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendrel.h"

enum { OP_PREPARE = 1, OP_READY = 2, OP_EXECUTE = 3, OP_ABORT = 4, OP_DIGEST_REQ = 5, OP_DIGEST_RESP = 6, OP_ACK = 9 };
enum { CHANGE_ADD = 1, CHANGE_REMOVE = 2 };
enum { NODE_ACTIVE = 3, NODE_RESYNCING = 4 };
/* A member whose transitions it did not answer this many times in a row is
 * removed (a member that never answers). */
enum { STRIKES_TO_REMOVE = 2 };

static const char media_label[] = "quendrel media";

/* The header in front of a commit inside a PrepareTransition's args: what
 * the commit changes, so that every member updates its roster alike. */
typedef struct {
  uint8_t change;
  uint32_t leaf;
  uint32_t node_id;
  uint64_t fingerprint; /* of the added member's key package */
  uint64_t epoch;       /* the epoch the commit starts from */
  const uint8_t* commit;
  size_t commit_len;
} Change;
enum { CHANGE_HEADER = 1 + 1 + 4 + 4 + 8 + 8 };

typedef struct {
  uint32_t node_id;
  uint64_t fingerprint;
} Leaf;

typedef struct {
  uint32_t node_id;
  uint64_t last_heard; /* the last frame of it that opened here (its creation before) */
  uint64_t last_opened; /* the last frame of it that opened here, 0 for none */
  uint64_t last_ahead; /* the last frame of it of a later epoch, with no way there */
  uint32_t strikes;
  uint32_t vux, zyn;   /* one audio and one signalling client per sender */
  uint8_t* join_kp;    /* its request to be invited (again), if any */
  size_t join_kp_len;
  uint64_t join_fp;
  uint64_t join_at;    /* when the request came */
  uint64_t join_heard; /* when it was last repeated */
  bool restored_asking; /* ... by a restored member */
  uint8_t* welcome;    /* the last Welcome made for it, for a lost one */
  size_t welcome_len;
  bool remove;         /* someone asked for its removal */
  uint64_t removed_until; /* removed: still sent heartbeats until then */
} Peer;

/* A transition commit this member holds: received (held for merging) or its
 * own (pending). */
typedef struct {
  bool on;
  bool mine;       /* this member made the commit (its own pending commit) */
  uint32_t tid;
  uint32_t driver; /* who sends its PrepareTransition now */
  uint8_t* args;   /* the PrepareTransition's args: header and commit */
  size_t args_len;
  uint64_t since;
  uint64_t last_prepare; /* its PrepareTransition last came then */
} Held;

/* The transition this member coordinates. */
typedef struct {
  bool on;
  uint64_t started, last_sent;
  uint32_t* waiting; /* node ids whose Ready is still missing */
  size_t n_waiting;
  uint8_t* welcome;
  size_t welcome_len;
} Own;

struct qm_loop {
  qm_timers t;
  qm_phase phase;
  uint32_t id;
  uint64_t now;
  bool leaving;

  uint32_t mls, node, kwo;
  uint8_t gid[16];
  uint32_t sframe, encryptor, sframe_prev;
  uint64_t sframe_epoch, sframe_prev_epoch, sframe_prev_until;

  uint32_t join_mls; /* a new session asking to be invited */
  uint8_t* join_kp;
  size_t join_kp_len;
  uint64_t next_join;

  uint64_t restored_epoch; /* QM_RESTORED: sends nothing up to this epoch */
  uint64_t restored_at;
  uint8_t* pushed;      /* a commit merged alone, sent outside frames: tid, args */
  size_t pushed_len;
  uint64_t pushed_until;
  uint64_t epoch_fingerprint;

  Leaf* roster;
  uint32_t roster_len;
  Peer* peers;
  size_t n_peers;

  Held held;
  Own own;
  uint32_t tid_seen;
  uint32_t request_id;
  uint64_t last_heartbeat, last_digest;
  uint64_t behind_since; /* since when more members are seen ahead than here */
  uint64_t last_opened; /* the last frame that opened at this member's epoch */
  bool to_removed;      /* the frame being sent goes to recently removed members too */

  qm_output* out;
  size_t n_out, cap_out, first_out;
};

/* ---- Small helpers ------------------------------------------------------- */

static void* xrealloc(void* p, size_t n) {
  void* q = realloc(p, n == 0 ? 1 : n);
  if (q == NULL) {
    fputs("member loop: out of memory\n", stderr);
    abort();
  }
  return q;
}

static uint8_t* dup_bytes(const uint8_t* p, size_t n) {
  uint8_t* q = xrealloc(NULL, n);
  if (n > 0) memcpy(q, p, n);
  return q;
}

static void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
static uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

/* FNV-1a: tells key packages apart among honest members; it proves nothing. */
static uint64_t fingerprint(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

static int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* Standard base64 with padding; NULL for text that is not base64. */
static uint8_t* b64_decode(const char* s, size_t* out_len) {
  const size_t n = strlen(s);
  if (n % 4 != 0) return NULL;
  uint8_t* out = xrealloc(NULL, n / 4 * 3 + 1);
  size_t k = 0;
  for (size_t i = 0; i < n; i += 4) {
    const int pad = i + 4 == n ? (s[i + 3] == '=') + (s[i + 2] == '=') : 0;
    uint32_t group = 0;
    for (int j = 0; j < 4; j++) {
      const int v = j >= 4 - pad ? 0 : b64_value(s[i + j]);
      if (v < 0) {
        free(out);
        return NULL;
      }
      group = group << 6 | (uint32_t)v;
    }
    out[k++] = (uint8_t)(group >> 16);
    if (pad < 2) out[k++] = (uint8_t)(group >> 8);
    if (pad < 1) out[k++] = (uint8_t)group;
  }
  *out_len = k;
  return out;
}

/* ---- Output -------------------------------------------------------------- */

static void push_out(qm_loop* l, qm_output o) {
  if (l->first_out > 0 && l->first_out == l->n_out) l->first_out = l->n_out = 0;
  if (l->n_out == l->cap_out) {
    l->cap_out = l->cap_out ? l->cap_out * 2 : 16;
    l->out = xrealloc(l->out, l->cap_out * sizeof *l->out);
  }
  l->out[l->n_out++] = o;
}

static void note(qm_loop* l, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  const size_t len = n < 0 ? 0 : (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
  push_out(l, (qm_output){.kind = QM_NOTE, .data = dup_bytes((const uint8_t*)text, len), .len = len});
}

/* One loop message: kind, sender, body. */
static void send_to(qm_loop* l, uint32_t to, char kind, const uint8_t* body, size_t len) {
  uint8_t* m = xrealloc(NULL, 5 + len);
  m[0] = (uint8_t)kind;
  put32(m + 1, l->id);
  if (len > 0) memcpy(m + 5, body, len);
  push_out(l, (qm_output){.kind = QM_SEND, .to = to, .data = m, .len = 5 + len});
}

static void send_to_roster(qm_loop* l, char kind, const uint8_t* body, size_t len) {
  for (uint32_t i = 0; i < l->roster_len; i++) {
    const uint32_t to = l->roster[i].node_id;
    if (to != 0 && to != l->id) send_to(l, to, kind, body, len);
  }
  for (size_t i = 0; l->to_removed && i < l->n_peers; i++) {
    const Peer* p = &l->peers[i];
    if (p->removed_until > l->now && p->node_id != l->id) send_to(l, p->node_id, kind, body, len);
  }
}

/* A send function's result (tag, then envelope) as a frame; NULL when the
 * call failed. */
static bool take_frame(qm_loop* l, ByteBuffer sent, uint32_t to, const char* what) {
  if (sent.data == NULL || sent.len < 4) {
    char* why = qel_last_error();
    note(l, "%s not sent: %s", what, why);
    qel_string_free(why);
    qel_buffer_free(sent);
    return false;
  }
  if (to == 0) {
    send_to_roster(l, 'F', sent.data + 4, sent.len - 4);
  } else {
    send_to(l, to, 'F', sent.data + 4, sent.len - 4);
  }
  qel_buffer_free(sent);
  return true;
}

/* ---- Roster and peers ---------------------------------------------------- */

static Peer* peer(qm_loop* l, uint32_t node_id) {
  for (size_t i = 0; i < l->n_peers; i++) {
    if (l->peers[i].node_id == node_id) return &l->peers[i];
  }
  if (node_id == 0) return NULL;
  l->peers = xrealloc(l->peers, (l->n_peers + 1) * sizeof *l->peers);
  Peer* p = &l->peers[l->n_peers++];
  memset(p, 0, sizeof *p);
  p->node_id = node_id;
  p->last_heard = l->now;
  return p;
}

static void peer_forget_clients(Peer* p) {
  vux_client_destroy(p->vux);
  zyn_client_destroy(p->zyn);
  p->vux = p->zyn = 0;
}

static void peer_drop_welcome(Peer* p) {
  free(p->welcome);
  p->welcome = NULL;
  p->welcome_len = 0;
}

static void peer_drop_join(Peer* p) {
  free(p->join_kp);
  p->join_kp = NULL;
  p->join_kp_len = 0;
  p->join_fp = 0;
}

static int64_t leaf_of(const qm_loop* l, uint32_t node_id) {
  for (uint32_t i = 0; i < l->roster_len; i++) {
    if (l->roster[i].node_id == node_id && node_id != 0) return i;
  }
  return -1;
}

/* A new member takes the leftmost blank leaf, or a new one at the end: where
 * MLS puts an added member. */
static uint32_t leftmost_blank(const qm_loop* l) {
  for (uint32_t i = 0; i < l->roster_len; i++) {
    if (l->roster[i].node_id == 0) return i;
  }
  return l->roster_len;
}

static void roster_apply(qm_loop* l, const Change* c) {
  if (c->change == CHANGE_ADD) {
    if (c->leaf >= l->roster_len) {
      l->roster = xrealloc(l->roster, (c->leaf + 1) * sizeof *l->roster);
      for (uint32_t i = l->roster_len; i <= c->leaf; i++) l->roster[i] = (Leaf){0, 0};
      l->roster_len = c->leaf + 1;
    }
    l->roster[c->leaf] = (Leaf){c->node_id, c->fingerprint};
    Peer* p = peer(l, c->node_id);
    p->removed_until = 0;
    p->last_heard = l->now;
    p->strikes = 0;
    p->remove = false;
    if (p->join_fp == c->fingerprint) peer_drop_join(p);
  } else if (c->leaf < l->roster_len) {
    Peer* p = peer(l, l->roster[c->leaf].node_id);
    if (p != NULL) {
      p->remove = false;
      p->strikes = 0;
      /* A removed member that missed its removal learns of it from the
       * heartbeats of the next epoch (it finds itself left behind). */
      p->removed_until = l->now + l->t.remove_gone + l->t.behind;
      peer_forget_clients(p);
    }
    l->roster[c->leaf] = (Leaf){0, 0};
    while (l->roster_len > 0 && l->roster[l->roster_len - 1].node_id == 0) l->roster_len--;
  }
}

static bool parse_change(const uint8_t* args, size_t len, Change* c) {
  if (len < CHANGE_HEADER || args[0] != 'P') return false;
  c->change = args[1];
  c->leaf = get32(args + 2);
  c->node_id = get32(args + 6);
  c->fingerprint = get64(args + 10);
  c->epoch = get64(args + 18);
  c->commit = args + CHANGE_HEADER;
  c->commit_len = len - CHANGE_HEADER;
  return c->change == CHANGE_ADD || c->change == CHANGE_REMOVE;
}

/* A member not heard for the "gone" time is not waited for and does not
 * coordinate; one that asked to be invited again cannot send meanwhile. */
static bool silent(const qm_loop* l, const Peer* p) { return l->now - p->last_heard >= l->t.gone; }

static bool rejoining(const Peer* p) { return p->join_kp != NULL; }

/* Frames of later epochs arrive that this member has no way to. */
static bool alone(const qm_loop* l) {
  for (uint32_t i = 0; i < l->roster_len; i++) {
    if (l->roster[i].node_id != 0 && l->roster[i].node_id != l->id) return false;
  }
  return true;
}

static void count_epochs(const qm_loop* l, uint32_t* ahead, uint32_t* here) {
  *ahead = *here = 0;
  for (size_t i = 0; i < l->n_peers; i++) {
    const Peer* p = &l->peers[i];
    if (p->node_id == l->id) continue;
    if (p->last_ahead != 0 && l->now - p->last_ahead < l->t.behind) (*ahead)++;
    if (p->last_opened != 0 && l->now - p->last_opened < l->t.behind) (*here)++;
  }
}

/* Some members are seen in later epochs, as many as here at least: this
 * member may be the one left behind, so it starts no transition. */
static bool behind(const qm_loop* l) {
  uint32_t ahead, here;
  count_epochs(l, &ahead, &here);
  return ahead > 0 && ahead >= here;
}

/* The coordinator: the member at the lowest leaf that is heard and can send.
 * Every member computes it from the same roster. */
static uint32_t coordinator(qm_loop* l) {
  for (uint32_t i = 0; i < l->roster_len; i++) {
    const uint32_t id = l->roster[i].node_id;
    if (id == 0) continue;
    if (id == l->id) return id;
    const Peer* p = peer(l, id);
    if (!silent(l, p) && !rejoining(p)) return id;
  }
  return l->id;
}

/* ---- Library objects ----------------------------------------------------- */

static bool may_send(const qm_loop* l) {
  if (l->phase != QM_MEMBER || l->node == 0) return false;
  const int32_t s = qel_node_state(l->node);
  return (s == 2 || s == NODE_ACTIVE || s == NODE_RESYNCING) && qel_node_epoch(l->node) == qel_mls_epoch(l->mls);
}

static void persist(qm_loop* l) {
  if (l->mls == 0) return;
  ByteBuffer blob = qel_mls_export_state(l->mls);
  if (blob.data == NULL) return;
  const size_t held = l->held.on ? 12 + l->held.args_len : 0;
  const size_t len = 4 + 4 + 4 + 4 + 12 * (size_t)l->roster_len + 1 + held + 4 + blob.len;
  uint8_t* s = xrealloc(NULL, len);
  uint8_t* p = s;
  memcpy(p, "QML1", 4), p += 4;
  put32(p, l->id), p += 4;
  put32(p, l->tid_seen), p += 4;
  put32(p, l->roster_len), p += 4;
  for (uint32_t i = 0; i < l->roster_len; i++) {
    put32(p, l->roster[i].node_id), p += 4;
    put64(p, l->roster[i].fingerprint), p += 8;
  }
  *p++ = (uint8_t)(l->held.on | l->held.mine << 1);
  if (l->held.on) {
    put32(p, l->held.tid), p += 4;
    put32(p, l->held.driver), p += 4;
    put32(p, (uint32_t)l->held.args_len), p += 4;
    memcpy(p, l->held.args, l->held.args_len), p += l->held.args_len;
  }
  put32(p, (uint32_t)blob.len), p += 4;
  memcpy(p, blob.data, blob.len);
  volatile uint8_t* w = blob.data;
  for (size_t i = 0; i < blob.len; i++) w[i] = 0;
  qel_buffer_free(blob);
  push_out(l, (qm_output){.kind = QM_PERSIST, .data = s, .len = len});
}

/* The SFrame session of the group's current epoch; the previous one stays
 * for media_keep milliseconds for frames still in flight. A member sends
 * media only with an encryptor made in an epoch its process began in (see
 * QM_RESTORED). */
static void sframe_next_epoch(qm_loop* l) {
  if (l->sframe_prev != 0) qel_sframe_session_free(l->sframe_prev);
  qel_sframe_encryptor_free(l->encryptor);
  l->sframe_prev = l->sframe;
  l->sframe_prev_epoch = l->sframe_epoch;
  l->sframe_prev_until = l->now + l->t.media_keep;
  l->sframe = qel_sframe_session_create(l->mls, 0, media_label, sizeof media_label - 1);
  l->sframe_epoch = qel_mls_epoch(l->mls);
  l->encryptor = 0;
  if (l->phase == QM_MEMBER && l->sframe != 0) {
    l->encryptor = qel_sframe_encryptor_create(l->mls, l->sframe, l->id, 0, media_label, sizeof media_label - 1);
  }
}

static void sframe_drop(qm_loop* l) {
  qel_sframe_encryptor_free(l->encryptor);
  qel_sframe_session_free(l->sframe);
  qel_sframe_session_free(l->sframe_prev);
  l->encryptor = l->sframe = l->sframe_prev = 0;
}

static void held_drop(qm_loop* l) {
  free(l->held.args);
  memset(&l->held, 0, sizeof l->held);
}

static void own_drop(qm_loop* l) {
  free(l->own.waiting);
  free(l->own.welcome);
  memset(&l->own, 0, sizeof l->own);
}

/* Everything of the group goes: the node, the clients, the SFrame state and
 * the MLS session (the loop's state of a process that ends). */
static void group_drop(qm_loop* l) {
  sframe_drop(l);
  for (size_t i = 0; i < l->n_peers; i++) {
    peer_forget_clients(&l->peers[i]);
    peer_drop_join(&l->peers[i]);
    peer_drop_welcome(&l->peers[i]);
  }
  free(l->peers);
  l->peers = NULL;
  l->n_peers = 0;
  kwo_client_destroy(l->kwo);
  qel_node_destroy(l->node);
  qel_mls_destroy(l->mls);
  l->kwo = l->node = l->mls = 0;
  free(l->roster);
  l->roster = NULL;
  l->roster_len = 0;
  held_drop(l);
  own_drop(l);
  free(l->pushed);
  l->pushed = NULL;
  l->behind_since = 0;
  for (size_t i = 0; i < l->n_peers; i++) l->peers[i].last_ahead = 0;
}

static bool new_join_session(qm_loop* l) {
  char identity[32];
  const int n = snprintf(identity, sizeof identity, "member-%u", l->id);
  qel_mls_destroy(l->join_mls);
  free(l->join_kp);
  l->join_kp = NULL;
  l->join_mls = qel_mls_create((const uint8_t*)identity, (size_t)n);
  ByteBuffer kp = qel_mls_export_key_package(l->join_mls);
  if (kp.data == NULL) return false;
  l->join_kp = dup_bytes(kp.data, kp.len);
  l->join_kp_len = kp.len;
  qel_buffer_free(kp);
  l->next_join = l->now;
  return true;
}

static void join_drop(qm_loop* l) {
  qel_mls_destroy(l->join_mls);
  free(l->join_kp);
  l->join_mls = 0;
  l->join_kp = NULL;
  l->join_kp_len = 0;
}

/* Leaves the group's state behind and asks to be invited again with a new
 * session: the way back from every state the loop cannot repair. */
static void rejoin(qm_loop* l, const char* why) {
  note(l, "asks to be invited again: %s", why);
  group_drop(l);
  if (l->leaving) {
    join_drop(l);
    l->phase = QM_LEFT;
    return;
  }
  l->phase = QM_JOINING;
  /* A restored member keeps the session it already asked with. */
  if (l->join_mls == 0) new_join_session(l);
}

/* A fingerprint of the group's current epoch secrets: the tag of an empty
 * SFrame frame under a label used for nothing else. Members in one state
 * share it; two states that reached one epoch number apart do not. */
static void take_fingerprint(qm_loop* l) {
  static const char label[] = "quendrel epoch fingerprint";
  const uint32_t session = qel_sframe_session_create(l->mls, 0, label, sizeof label - 1);
  const uint32_t enc = qel_sframe_encryptor_create(l->mls, session, 0xffff, 0, label, sizeof label - 1);
  ByteBuffer ct = qel_sframe_encrypt(enc, NULL, 0, NULL, 0);
  l->epoch_fingerprint = ct.data != NULL ? fingerprint(ct.data, ct.len) : 0;
  qel_buffer_free(ct);
  qel_sframe_encryptor_free(enc);
  qel_sframe_session_free(session);
}

/* Node and clients for the session's epoch. tid: a transition the saved
 * state held a commit for, so that its ExecuteTransition still applies. */
static bool start_node(qm_loop* l, uint32_t tid) {
  qel_mls_group_id(l->mls, l->gid);
  l->node = qel_node_create(l->id, l->gid);
  l->kwo = kwo_client_create();
  if (l->node == 0 || l->kwo == 0 || !qel_node_bootstrap_joiner(l->node, qel_mls_epoch(l->mls), tid)) return false;
  qel_string_free(qel_node_drain_events(l->node));
  l->sframe_epoch = qel_mls_epoch(l->mls);
  l->sframe = qel_sframe_session_create(l->mls, 0, media_label, sizeof media_label - 1);
  if (l->phase == QM_MEMBER) {
    l->encryptor = qel_sframe_encryptor_create(l->mls, l->sframe, l->id, 0, media_label, sizeof media_label - 1);
  }
  l->last_opened = l->now;
  take_fingerprint(l);
  return qel_node_state(l->node) == NODE_ACTIVE;
}

/* ---- Transitions: merging ------------------------------------------------ */

static void handle_events(qm_loop* l, uint32_t from, char* events, bool* caught_up);

/* After a merge: roster, SFrame, saved state. */
static void merged(qm_loop* l, const Change* c) {
  roster_apply(l, c);
  for (size_t i = 0; i < l->n_peers; i++) l->peers[i].strikes = 0;
  if (l->phase == QM_RESTORED && qel_mls_epoch(l->mls) > l->restored_epoch) {
    /* The group has moved past every epoch the old process sent in. */
    l->phase = QM_MEMBER;
    join_drop(l);
    note(l, "restored member sends again from epoch %llu", (unsigned long long)qel_mls_epoch(l->mls));
  }
  sframe_next_epoch(l);
  take_fingerprint(l);
  l->behind_since = 0;
  for (size_t i = 0; i < l->n_peers; i++) l->peers[i].last_ahead = 0;
  l->last_opened = l->now;
  persist(l);
}

/* Merges the held commit as the node applies its transition. false when the
 * member is out of the group afterwards (removed, or the merge broke). */
static bool merge_held(qm_loop* l) {
  Change c;
  if (!l->held.on || !parse_change(l->held.args, l->held.args_len, &c)) return false;
  const uint64_t before = qel_mls_epoch(l->mls);
  const bool ok = qel_mls_finalize_commit(l->mls);
  const uint64_t after = qel_mls_epoch(l->mls);
  const bool removes_me = c.change == CHANGE_REMOVE && c.node_id == l->id;
  held_drop(l);
  if (ok && after == before + 1) {
    merged(l, &c);
    note(l, "merged: epoch %llu", (unsigned long long)after);
    return true;
  }
  rejoin(l, ok && after == before && removes_me ? "removed from the group" : "the merge did not reach the node's epoch");
  return false;
}

/* The node applied transition tid (a received ExecuteTransition). */
static void on_advanced(qm_loop* l, uint32_t tid) {
  if (l->held.on && l->held.tid == tid) {
    merge_held(l);
    return;
  }
  rejoin(l, "the node applied a transition whose commit is not held");
}

/* Frames of the next epoch while the commit is held and Ready was sent: the
 * coordinator executed (its ExecuteTransition is late or lost; a late one is
 * refused afterwards as a frame of the old epoch and changes nothing).
 * Merge, then apply the transition to the node. */
static bool catch_up(qm_loop* l) {
  const uint32_t tid = l->held.tid;
  note(l, "catches up to epoch %llu (transition %u)", (unsigned long long)qel_mls_epoch(l->mls) + 1, tid);
  if (!merge_held(l)) return false;
  qel_node_apply_transition(l->node, tid);
  char* events = qel_node_drain_events(l->node);
  json_t* root = json_loads(events, 0, NULL);
  qel_string_free(events);
  json_decref(root); /* epoch_advanced of the transition just applied */
  return true;
}

/* ---- Transitions: the member's side ------------------------------------ */

static void send_control(qm_loop* l, uint32_t to, uint16_t op, uint32_t tid, const uint8_t* args, size_t len) {
  if (!may_send(l)) return;
  take_frame(l, qel_node_send_control(l->node, l->mls, 0, op, tid, ++l->request_id, args, len), to, "control");
}

/* Drops a transition the node has pending without telling anyone: sending
 * AbortTransition clears the sender's own pending transition, and the frame
 * goes nowhere. */
static void drop_pending(qm_loop* l, uint32_t tid) {
  ByteBuffer b = qel_node_send_control(l->node, l->mls, 0, OP_ABORT, tid, ++l->request_id, NULL, 0);
  qel_buffer_free(b);
}

static void held_clear(qm_loop* l, const char* why) {
  note(l, "drops the commit of transition %u: %s", l->held.tid, why);
  qel_mls_clear_pending_commit(l->mls);
  held_drop(l);
  persist(l);
}

static void on_prepare(qm_loop* l, uint32_t from, uint32_t tid, const uint8_t* args, size_t len) {
  Change c;
  if (!parse_change(args, len, &c) || c.epoch != qel_mls_epoch(l->mls)) return;
  if (l->held.on) {
    const bool same = l->held.args_len == len && memcmp(l->held.args, args, len) == 0;
    if (same && l->held.tid == tid) {
      l->held.driver = from;
      l->held.last_prepare = l->now;
      if (!(c.change == CHANGE_REMOVE && c.node_id == l->id)) send_control(l, from, OP_READY, tid, NULL, 0);
      return;
    }
    const Peer* d = peer(l, l->held.driver);
    if (l->held.driver == l->id || !((from == l->held.driver && tid > l->held.tid) || silent(l, d))) return;
    held_clear(l, "its coordinator moved on");
  }
  if (l->own.on) return;
  int32_t kind = qel_mls_process_message(l->mls, c.commit, c.commit_len);
  if (kind == 0) {
    /* A commit held by the library but not by the loop (a saved state that
     * kept one the loop had dropped): clear it and take this one. */
    qel_mls_clear_pending_commit(l->mls);
    kind = qel_mls_process_message(l->mls, c.commit, c.commit_len);
  }
  if (kind != 1) {
    char* why = qel_last_error();
    note(l, "refuses the commit of transition %u: %s", tid, why);
    qel_string_free(why);
    return;
  }
  l->held = (Held){.on = true, .tid = tid, .driver = from, .args = dup_bytes(args, len), .args_len = len,
                   .since = l->now, .last_prepare = l->now};
  persist(l);
  /* Ready only now that the commit is held. */
  if (!(c.change == CHANGE_REMOVE && c.node_id == l->id)) send_control(l, from, OP_READY, tid, NULL, 0);
}

/* ---- Transitions: the coordinator's side -------------------------------- */

/* The highest transition id this member knows of. Heartbeats and Welcomes
 * carry it, so that every member, a new one too, can choose an id above
 * every member's last one. */
static uint32_t highest_tid(qm_loop* l) {
  const uint32_t last = l->node != 0 ? qel_node_last_transition_id(l->node) : 0;
  return last > l->tid_seen ? last : l->tid_seen;
}

static uint32_t next_tid(qm_loop* l) {
  /* Above every id seen, and apart from any other coordinator's choice. */
  return (highest_tid(l) / 64 + 1) * 64 + l->id % 64;
}

static void own_abort(qm_loop* l, const char* why) {
  note(l, "aborts transition %u: %s", l->held.tid, why);
  send_control(l, 0, OP_ABORT, l->held.tid, NULL, 0);
  for (size_t i = 0; i < l->own.n_waiting; i++) {
    Peer* p = peer(l, l->own.waiting[i]);
    if (p != NULL) p->strikes++;
  }
  own_drop(l);
  held_clear(l, why);
}

static void own_prepare(qm_loop* l) {
  Change c;
  parse_change(l->held.args, l->held.args_len, &c);
  free(l->own.waiting);
  l->own.waiting = xrealloc(NULL, (l->roster_len + 1) * sizeof *l->own.waiting);
  l->own.n_waiting = 0;
  for (uint32_t i = 0; i < l->roster_len; i++) {
    const uint32_t id = l->roster[i].node_id;
    if (id == 0 || id == l->id || (c.change == CHANGE_REMOVE && id == c.node_id)) continue;
    const Peer* p = peer(l, id);
    if (silent(l, p) || rejoining(p)) continue;
    l->own.waiting[l->own.n_waiting++] = id;
  }
  l->own.on = true;
  l->own.started = l->own.last_sent = l->now;
  l->tid_seen = l->held.tid > l->tid_seen ? l->held.tid : l->tid_seen;
  send_control(l, 0, OP_PREPARE, l->held.tid, l->held.args, l->held.args_len);
}

/* Starts a transition with a new commit of this member. */
static void own_start(qm_loop* l, uint8_t change, uint32_t leaf, uint32_t node_id, const uint8_t* kp, size_t kp_len) {
  ByteBuffer made = change == CHANGE_ADD ? qel_mls_invite_full(l->mls, kp, kp_len) : qel_mls_remove(l->mls, leaf);
  if (made.data == NULL) {
    char* why = qel_last_error();
    note(l, "cannot %s member %u: %s", change == CHANGE_ADD ? "invite" : "remove", node_id, why);
    qel_string_free(why);
    Peer* p = peer(l, node_id);
    if (change == CHANGE_ADD) peer_drop_join(p); /* a new request brings a new key package */
    return;
  }
  const uint8_t* commit = made.data;
  size_t commit_len = made.len;
  if (change == CHANGE_ADD) {
    commit_len = get32(made.data);
    commit = made.data + 4;
    l->own.welcome_len = made.len - 4 - commit_len;
    l->own.welcome = dup_bytes(commit + commit_len, l->own.welcome_len);
  }
  const size_t len = CHANGE_HEADER + commit_len;
  uint8_t* args = xrealloc(NULL, len);
  args[0] = 'P';
  args[1] = change;
  put32(args + 2, leaf);
  put32(args + 6, node_id);
  put64(args + 10, change == CHANGE_ADD ? fingerprint(kp, kp_len) : 0);
  put64(args + 18, qel_mls_epoch(l->mls));
  memcpy(args + CHANGE_HEADER, commit, commit_len);
  qel_buffer_free(made);
  l->held = (Held){.on = true, .mine = true, .tid = next_tid(l), .driver = l->id, .args = args, .args_len = len,
                   .since = l->now};
  note(l, "transition %u: %s member %u at leaf %u", l->held.tid, change == CHANGE_ADD ? "invites" : "removes", node_id,
       leaf);
  persist(l);
  own_prepare(l);
}

static void send_welcome(qm_loop* l, uint32_t to, const uint8_t* welcome, size_t len) {
  const size_t body = 12 + 16 * (size_t)l->roster_len + len;
  uint8_t* b = xrealloc(NULL, body);
  put32(b, to);
  put32(b + 4, highest_tid(l));
  put32(b + 8, l->roster_len);
  for (uint32_t i = 0; i < l->roster_len; i++) {
    put32(b + 12 + 16 * i, i);
    put32(b + 16 + 16 * i, l->roster[i].node_id);
    put64(b + 20 + 16 * i, l->roster[i].fingerprint);
  }
  memcpy(b + 12 + 16 * (size_t)l->roster_len, welcome, len);
  send_to(l, to, 'W', b, body);
  free(b);
}

static void own_execute(qm_loop* l) {
  const uint32_t tid = l->held.tid;
  Change c;
  parse_change(l->held.args, l->held.args_len, &c);
  const uint32_t joiner = c.change == CHANGE_ADD ? c.node_id : 0;
  uint8_t* welcome = l->own.welcome;
  const size_t welcome_len = l->own.welcome_len;
  l->own.welcome = NULL;
  send_control(l, 0, OP_EXECUTE, tid, NULL, 0);
  own_drop(l);
  qel_node_apply_transition(l->node, tid);
  qel_string_free(qel_node_drain_events(l->node));
  if (merge_held(l) && joiner != 0 && welcome != NULL) {
    /* The Welcome goes out once the group has moved, so that a joiner never
     * waits in an epoch an abort left behind; it is kept for a joiner whose
     * copy was lost and who asks again with the same key package. */
    send_welcome(l, joiner, welcome, welcome_len);
    Peer* p = peer(l, joiner);
    peer_drop_welcome(p);
    p->welcome = welcome;
    p->welcome_len = welcome_len;
    return;
  }
  free(welcome);
}

static void coordinate(qm_loop* l) {
  if (l->own.on) {
    if (l->own.n_waiting == 0) {
      own_execute(l);
    } else if (l->now - l->own.started >= l->t.ready) {
      own_abort(l, "READY timeout");
    } else if (l->now - l->own.last_sent >= l->t.resend) {
      l->own.last_sent = l->now;
      send_control(l, 0, OP_PREPARE, l->held.tid, l->held.args, l->held.args_len);
    }
    return;
  }
  /* A member that sees later epochs is probably the one left behind: it
   * starts nothing. */
  if (coordinator(l) != l->id || !may_send(l) || behind(l)) return;
  if (l->held.on) {
    /* A commit Ready for a coordinator that is gone: drive it further, so
     * that the group ends on it whether or not the coordinator executed. */
    if (l->held.driver != l->id && silent(l, peer(l, l->held.driver)) && l->now - l->held.since >= l->t.execute) {
      note(l, "takes over transition %u from member %u (COORDINATOR_GONE)", l->held.tid, l->held.driver);
      l->held.driver = l->id;
      own_prepare(l);
    }
    return;
  }
  /* Removals first (asked for, gone, silent, asking to be invited again,
   * never answering), then invitations. */
  for (uint32_t i = 0; i < l->roster_len; i++) {
    const uint32_t id = l->roster[i].node_id;
    if (id == 0 || id == l->id) continue;
    const Peer* p = peer(l, id);
    if (p->remove || rejoining(p) || p->strikes >= STRIKES_TO_REMOVE || l->now - p->last_heard >= l->t.remove_gone) {
      own_start(l, CHANGE_REMOVE, i, id, NULL, 0);
      return;
    }
  }
  for (size_t i = 0; i < l->n_peers; i++) {
    Peer* p = &l->peers[i];
    if (p->join_kp != NULL && leaf_of(l, p->node_id) < 0) {
      own_start(l, CHANGE_ADD, leftmost_blank(l), p->node_id, p->join_kp, p->join_kp_len);
      return;
    }
  }
}

/* ---- Receiving ----------------------------------------------------------- */

static void deliver_payload(qm_loop* l, json_t* ev) {
  const uint32_t stream = (uint32_t)json_integer_value(json_object_get(ev, "stream_type_code"));
  const uint32_t sender = (uint32_t)(json_integer_value(json_object_get(ev, "stream_id")) / 100);
  const uint8_t codec = (uint8_t)json_integer_value(json_object_get(ev, "codec"));
  const char* b64 = json_string_value(json_object_get(ev, "plaintext_b64"));
  size_t len = 0;
  uint8_t* payload = b64 != NULL ? b64_decode(b64, &len) : NULL;
  if (payload == NULL) return;
  const uint64_t epoch = qel_node_epoch(l->node);
  Peer* p = peer(l, sender);
  char* verdict = NULL;
  if (stream == 1) {
    if (p->vux == 0) p->vux = vux_client_create();
    verdict = vux_client_accept(p->vux, epoch, payload, len, codec);
  } else if (stream == 2) {
    verdict = kwo_client_accept(l->kwo, epoch, payload, len, codec);
  } else if (stream == 3) {
    if (p->zyn == 0) p->zyn = zyn_client_create();
    verdict = zyn_client_accept(p->zyn, epoch, payload, len, codec);
  }
  free(payload);
  if (verdict == NULL) return;
  json_t* v = json_loads(verdict, 0, NULL);
  qel_string_free(verdict);
  const char* status = json_string_value(json_object_get(v, "status"));
  if (status != NULL && strcmp(status, "new") == 0) {
    qm_output o = {.kind = QM_PAYLOAD, .from = sender};
    if (stream == 1) {
      o.payload_kind = QM_AUDIO;
      o.id = (uint64_t)json_integer_value(json_object_get(v, "source"));
      o.value = (uint32_t)json_integer_value(json_object_get(v, "bytes"));
    } else if (stream == 2) {
      const char* text = json_string_value(json_object_get(v, "text"));
      o.payload_kind = QM_TEXT;
      o.id = (uint64_t)json_integer_value(json_object_get(v, "message_id"));
      o.len = text != NULL ? strlen(text) : 0;
      o.data = dup_bytes((const uint8_t*)(text != NULL ? text : ""), o.len);
    } else {
      o.payload_kind = QM_SIGNAL;
      o.id = (uint64_t)json_integer_value(json_object_get(v, "request_id"));
      o.value = (uint32_t)json_integer_value(json_object_get(v, "signal_code"));
    }
    push_out(l, o);
  }
  json_decref(v);
}

static void on_control(qm_loop* l, json_t* ev) {
  const uint32_t from = (uint32_t)json_integer_value(json_object_get(ev, "from"));
  const uint32_t op = (uint32_t)json_integer_value(json_object_get(ev, "opcode_code"));
  const uint32_t tid = (uint32_t)json_integer_value(json_object_get(ev, "transition_id"));
  if (tid > l->tid_seen) l->tid_seen = tid;
  size_t len = 0;
  const char* b64 = json_string_value(json_object_get(ev, "args_b64"));
  uint8_t* args = b64 != NULL ? b64_decode(b64, &len) : NULL;
  switch (op) {
    case OP_PREPARE:
      on_prepare(l, from, tid, args, len);
      break;
    case OP_READY:
      for (size_t i = 0; l->own.on && l->held.tid == tid && i < l->own.n_waiting; i++) {
        if (l->own.waiting[i] == from) l->own.waiting[i] = l->own.waiting[--l->own.n_waiting];
      }
      break;
    case OP_ABORT:
      /* The node took it: the transition was pending here. */
      if (l->held.on && l->held.tid == tid && !l->own.on) held_clear(l, "AbortTransition");
      break;
    case OP_DIGEST_REQ:
      send_control(l, from, OP_DIGEST_RESP, 0, NULL, 0);
      break;
    case OP_ACK:
      /* A heartbeat: "hb", then the node ids its sender asks to remove. */
      for (size_t i = 2; args != NULL && len >= 2 && memcmp(args, "hb", 2) == 0 && i + 4 <= len; i += 4) {
        const uint32_t id = get32(args + i);
        if (leaf_of(l, id) >= 0 && id != l->id) peer(l, id)->remove = true;
      }
      break;
    default:
      break;
  }
  free(args);
}

/* "got 5, expected 4" */
static bool epochs_of(const char* reason, uint64_t* got, uint64_t* expected) {
  unsigned long long g, e;
  if (reason == NULL || sscanf(reason, "got %llu, expected %llu", &g, &e) != 2) return false;
  *got = g;
  *expected = e;
  return true;
}

static void on_error(qm_loop* l, uint32_t from, json_t* ev, bool* caught_up) {
  const uint32_t code = (uint32_t)json_integer_value(json_object_get(ev, "code"));
  const char* reason = json_string_value(json_object_get(ev, "reason"));
  uint64_t got, expected;
  if (code == 3 && epochs_of(reason, &got, &expected) && got > expected) {
    if (l->held.on && got == expected + 1 && !l->held.mine) {
      own_drop(l);
      *caught_up = catch_up(l);
      return;
    }
    Peer* p = peer(l, from);
    if (p != NULL) p->last_ahead = l->now;
    return;
  }
  if (code == 3 && epochs_of(reason, &got, &expected) && got < expected && leaf_of(l, from) < 0) {
    /* A member no longer in the group still sends in an old epoch (it
     * missed its removal, or slept through it): heartbeats tell it. */
    Peer* p = peer(l, from);
    if (p != NULL) p->removed_until = l->now + l->t.remove_gone + l->t.behind;
    return;
  }
  if (code == 4 && reason != NULL && strstr(reason, "for PrepareTransition") != NULL) {
    /* Someone at this epoch prepares another transition than the one this
     * node has pending. */
    const char* p = strstr(reason, "pending=");
    const uint32_t pending = p != NULL ? (uint32_t)strtoul(p + 8, NULL, 10) : 0;
    if (l->own.on) {
      const int64_t theirs = leaf_of(l, from), mine = leaf_of(l, l->id);
      if (theirs >= 0 && theirs < mine && pending == l->held.tid) own_abort(l, "a coordinator at a lower leaf");
      return;
    }
    if (l->held.on && pending == l->held.tid) {
      if (from == l->held.driver || silent(l, peer(l, l->held.driver))) {
        drop_pending(l, pending);
        held_clear(l, "a new attempt of its coordinator (the AbortTransition was lost)");
      }
      return;
    }
    if (!l->held.on && pending != 0) drop_pending(l, pending);
  }
}

static void handle_events(qm_loop* l, uint32_t from, char* events, bool* caught_up) {
  json_t* root = json_loads(events, 0, NULL);
  qel_string_free(events);
  const size_t n = json_array_size(root);
  for (size_t i = 0; i < n && l->node != 0; i++) {
    json_t* ev = json_array_get(root, i);
    const char* kind = json_string_value(json_object_get(ev, "kind"));
    if (kind == NULL) continue;
    if (strcmp(kind, "payload_received") == 0) {
      deliver_payload(l, ev);
    } else if (strcmp(kind, "control") == 0) {
      on_control(l, ev);
    } else if (strcmp(kind, "epoch_advanced") == 0) {
      on_advanced(l, (uint32_t)json_integer_value(json_object_get(ev, "transition_id")));
    } else if (strcmp(kind, "error") == 0) {
      on_error(l, from, ev, caught_up);
    }
    /* A payload or control event: the frame opened at this member's epoch. */
    if (strcmp(kind, "payload_received") == 0 || strcmp(kind, "control") == 0) {
      l->last_opened = l->now;
      Peer* p = peer(l, from);
      if (p != NULL) {
        p->last_heard = p->last_opened = l->now;
        /* A member heard at this epoch well after asking to be invited
         * again is back by itself (a restored one the group moved past). */
        if (rejoining(p) && leaf_of(l, from) >= 0 && l->now > p->join_at + l->t.gone) peer_drop_join(p);
      }
    }
  }
  json_decref(root);
}

static void on_frame(qm_loop* l, uint32_t from, const uint8_t* env, size_t len) {
  if (l->node == 0) return;
  bool caught_up = false;
  handle_events(l, from, qel_node_on_wire(l->node, l->mls, env, len), &caught_up);
  /* The frame that showed the next epoch opens now. */
  if (caught_up && l->node != 0) handle_events(l, from, qel_node_on_wire(l->node, l->mls, env, len), &caught_up);
}

static void on_media(qm_loop* l, const uint8_t* body, size_t len) {
  if (len < 8 || l->mls == 0) return;
  const uint64_t epoch = get64(body);
  uint32_t session = 0;
  if (epoch == l->sframe_epoch) session = l->sframe;
  if (epoch == l->sframe_prev_epoch && l->sframe_prev != 0 && l->now < l->sframe_prev_until) session = l->sframe_prev;
  if (session == 0) return;
  uint32_t sender = 0;
  ByteBuffer pt = qel_sframe_decrypt(session, body + 8, len - 8, NULL, 0, &sender);
  if (pt.data == NULL) return;
  push_out(l, (qm_output){.kind = QM_PAYLOAD, .payload_kind = QM_MEDIA, .from = sender,
                          .data = dup_bytes(pt.data, pt.len), .len = pt.len});
  qel_buffer_free(pt);
}

static void on_join_request(qm_loop* l, uint32_t from, const uint8_t* body, size_t n) {
  if (from == 0 || from == l->id || l->mls == 0 || n < 1) return;
  const uint8_t* kp = body + 1;
  const size_t len = n - 1;
  Peer* p = peer(l, from);
  p->join_heard = l->now;
  p->restored_asking = body[0] == 1;
  const uint64_t fp = fingerprint(kp, len);
  const int64_t leaf = leaf_of(l, from);
  if (leaf >= 0 && l->roster[leaf].fingerprint == fp) {
    /* Already added: its Welcome was lost. */
    if (p->welcome != NULL) send_welcome(l, from, p->welcome, p->welcome_len);
    return;
  }
  if (p->join_kp != NULL && p->join_fp == fp) return;
  peer_drop_join(p);
  p->join_kp = dup_bytes(kp, len);
  p->join_kp_len = len;
  p->join_fp = fp;
  p->join_at = l->now;
}

static void on_welcome(qm_loop* l, const uint8_t* body, size_t len) {
  if (len < 12 || l->join_mls == 0 || get32(body) != l->id) return;
  const uint32_t tid = get32(body + 4);
  const uint32_t n = get32(body + 8);
  if (n > 65536 || (len - 12) / 16 < n) return;
  const uint8_t* welcome = body + 12 + 16 * (size_t)n;
  if (!qel_mls_accept_welcome(l->join_mls, welcome, len - 12 - 16 * (size_t)n)) return;
  /* A restored member's old session goes; the new one has sent nothing. */
  const uint32_t joined = l->join_mls;
  l->join_mls = 0;
  group_drop(l);
  join_drop(l);
  l->mls = joined;
  l->phase = QM_MEMBER;
  l->roster = xrealloc(NULL, (n + 1) * sizeof *l->roster);
  l->roster_len = n;
  l->tid_seen = tid;
  for (uint32_t i = 0; i < n; i++) {
    l->roster[i] = (Leaf){get32(body + 16 + 16 * i), get64(body + 20 + 16 * i)};
    if (l->roster[i].node_id != 0) peer(l, l->roster[i].node_id);
  }
  if (!start_node(l, 0)) {
    rejoin(l, "no node for the joined group");
    return;
  }
  note(l, "joined at epoch %llu", (unsigned long long)qel_mls_epoch(l->mls));
  persist(l);
}

/* Moves the loop's clock. A gap longer than the stall time means this
 * process did not run (or did not hear) meanwhile: its silence timers say
 * nothing about the others then, so every member gets a new grace period,
 * or a member back from a stall would take everyone for gone and go on
 * alone. */
static void set_clock(qm_loop* l, uint64_t now) {
  if (now > l->now + l->t.stall) {
    note(l, "did not run for %llu ms: every member is given time to be heard again",
         (unsigned long long)(now - l->now));
    for (size_t i = 0; i < l->n_peers; i++) l->peers[i].last_heard = now;
    l->held.last_prepare = now;
    l->behind_since = 0;
  }
  if (now > l->now) l->now = now;
}

void qm_loop_receive(qm_loop* l, uint32_t from, const uint8_t* data, size_t len, uint64_t now) {
  if (l == NULL || len < 5 || l->phase == QM_LEFT) return;
  set_clock(l, now);
  const uint32_t sender = get32(data + 1);
  if (from == 0) from = sender;
  const uint8_t* body = data + 5;
  const size_t n = len - 5;
  switch (data[0]) {
    case 'F':
      on_frame(l, from, body, n);
      break;
    case 'M':
      on_media(l, body, n);
      break;
    case 'J':
      on_join_request(l, from, body, n);
      break;
    case 'W':
      on_welcome(l, body, n);
      break;
    case 'C':
      /* A commit merged by a member alone: held like a PrepareTransition's,
       * merged on the first frame of the next epoch. */
      if (n > 4 && l->node != 0) on_prepare(l, from, get32(body), body + 4, n - 4);
      break;
    default:
      break;
  }
}

/* ---- Timers -------------------------------------------------------------- */

/* A restored member that has heard, for the removal time, no member able
 * to send (every other member of its roster silent, none in a later epoch),
 * while the members still there are restored or asking to be invited too:
 * nobody can free anyone, since that takes a transition. The lowest of them
 * moves the group on alone (commit_alone). */
static bool nobody_can_send(qm_loop* l) {
  if (l->now - l->restored_at < l->t.remove_gone || behind(l) || l->join_mls == 0) return false;
  const int64_t mine = leaf_of(l, l->id);
  for (uint32_t i = 0; i < l->roster_len; i++) {
    const uint32_t id = l->roster[i].node_id;
    if (id == 0 || id == l->id) continue;
    const Peer* p = peer(l, id);
    if (!silent(l, p)) return false;
    /* A lower member that still asks is the one to found. */
    if ((int64_t)i < mine && rejoining(p) && p->restored_asking &&
        l->now - p->join_heard < 3 * (uint64_t)l->t.join_retry) {
      return false;
    }
  }
  return true;
}

/* Moves the group on alone: removes the first member it would remove as
 * coordinator, merges at once, and sends the commit outside frames (a 'C'
 * message: the tid, then the PrepareTransition args it would have had). The
 * members still in the old epoch hold it and catch up on this member's first
 * frame of the new one, the restored ones among them included. */
static void commit_alone(qm_loop* l) {
  uint32_t target = 0, leaf = 0;
  for (int pass = 0; pass < 2 && target == 0; pass++) {
    for (uint32_t i = 0; i < l->roster_len && target == 0; i++) {
      const uint32_t id = l->roster[i].node_id;
      if (id == 0 || id == l->id || (pass == 0 && rejoining(peer(l, id)))) continue;
      target = id;
      leaf = i;
    }
  }
  /* Alone in the roster: the change is inviting someone who asks. */
  Peer* joiner = NULL;
  for (size_t i = 0; target == 0 && i < l->n_peers; i++) {
    if (l->peers[i].join_kp != NULL && leaf_of(l, l->peers[i].node_id) < 0) joiner = &l->peers[i];
  }
  if (target == 0 && joiner == NULL) return;
  /* A commit of its own restored with the state (the old process prepared
   * it and went before executing) stays pending in the session, which then
   * makes no other: nobody executed it, so it goes. */
  if (l->held.on && l->held.mine) {
    qel_mls_clear_pending_commit(l->mls);
    held_drop(l);
  }
  ByteBuffer made = joiner != NULL ? qel_mls_invite_full(l->mls, joiner->join_kp, joiner->join_kp_len)
                                   : qel_mls_remove(l->mls, leaf);
  if (made.data == NULL) {
    if (joiner != NULL) peer_drop_join(joiner);
    return;
  }
  const uint8_t* commit = made.data;
  size_t commit_len = made.len;
  const uint8_t* welcome = NULL;
  size_t welcome_len = 0;
  if (joiner != NULL) {
    commit_len = get32(made.data);
    commit = made.data + 4;
    welcome = commit + commit_len;
    welcome_len = made.len - 4 - commit_len;
    target = joiner->node_id;
    leaf = leftmost_blank(l);
  }
  const uint32_t tid = next_tid(l);
  const size_t len = 4 + CHANGE_HEADER + commit_len;
  uint8_t* m = xrealloc(NULL, len);
  put32(m, tid);
  uint8_t* args = m + 4;
  args[0] = 'P';
  args[1] = joiner != NULL ? CHANGE_ADD : CHANGE_REMOVE;
  put32(args + 2, leaf);
  put32(args + 6, target);
  put64(args + 10, joiner != NULL ? fingerprint(joiner->join_kp, joiner->join_kp_len) : 0);
  put64(args + 18, qel_mls_epoch(l->mls));
  memcpy(args + CHANGE_HEADER, commit, commit_len);
  uint8_t* welcome_copy = welcome != NULL ? dup_bytes(welcome, welcome_len) : NULL;
  qel_buffer_free(made);
  note(l, "nobody in the group can send: %s member %u alone (transition %u)", joiner != NULL ? "invites" : "removes",
       target, tid);
  held_drop(l);
  l->held = (Held){.on = true, .mine = true, .tid = tid, .driver = l->id, .args = dup_bytes(args, len - 4),
                   .args_len = len - 4, .since = l->now};
  qel_node_apply_transition(l->node, tid);
  qel_string_free(qel_node_drain_events(l->node));
  if (!merge_held(l)) {
    free(m);
    free(welcome_copy);
    return;
  }
  if (welcome_copy != NULL) {
    send_welcome(l, target, welcome_copy, welcome_len);
    Peer* p = peer(l, target);
    peer_drop_welcome(p);
    p->welcome = welcome_copy;
    p->welcome_len = welcome_len;
  }
  free(l->pushed);
  l->pushed = m;
  l->pushed_len = len;
  l->pushed_until = l->now + l->t.remove_gone + l->t.behind;
  l->to_removed = true;
  send_to_roster(l, 'C', l->pushed, l->pushed_len);
  l->to_removed = false;
}

void qm_loop_tick(qm_loop* l, uint64_t now) {
  if (l == NULL || l->phase == QM_LEFT) return;
  set_clock(l, now);
  if (l->join_mls != 0 && now >= l->next_join) {
    /* First byte: 1 from a restored member, which still holds the group's
     * state, 0 from a new session alone. */
    uint8_t* body = xrealloc(NULL, 1 + l->join_kp_len);
    body[0] = l->phase == QM_RESTORED;
    memcpy(body + 1, l->join_kp, l->join_kp_len);
    send_to(l, 0, 'J', body, 1 + l->join_kp_len);
    if (l->phase == QM_RESTORED) send_to_roster(l, 'J', body, 1 + l->join_kp_len);
    free(body);
    l->next_join = now + l->t.join_retry;
  }
  if (l->phase == QM_JOINING) return;
  if (l->sframe_prev != 0 && now >= l->sframe_prev_until) {
    qel_sframe_session_free(l->sframe_prev);
    l->sframe_prev = 0;
  }
  /* As many members seen in later epochs as in this one or more, for a
   * while: the group went on without this member (and whoever it still
   * hears here; members left behind together must not keep each other). */
  uint32_t ahead, here;
  count_epochs(l, &ahead, &here);
  if (ahead == 0 || ahead < here) {
    l->behind_since = 0;
  } else if (l->behind_since == 0) {
    l->behind_since = now;
  } else if (now - l->behind_since >= l->t.behind) {
    rejoin(l, "left behind in an old epoch");
    return;
  }
  /* A held commit whose coordinator is still heard at this epoch, but has
   * not sent its PrepareTransition again for longer than its READY timeout,
   * was aborted (an executing coordinator is in the next epoch, where its
   * frames do not open here): the AbortTransition was lost. */
  if (l->held.on && !l->held.mine && l->held.driver != l->id && !l->own.on &&
      now - l->held.last_prepare > l->t.ready + l->t.execute &&
      peer(l, l->held.driver)->last_heard > l->held.last_prepare + l->t.ready + l->t.execute) {
    drop_pending(l, l->held.tid);
    held_clear(l, "its coordinator goes on at this epoch (the AbortTransition was lost)");
  }
  if (l->phase == QM_RESTORED && nobody_can_send(l)) commit_alone(l);
  if (l->phase != QM_MEMBER) return;
  if (now - l->last_heartbeat >= l->t.heartbeat && may_send(l)) {
    l->last_heartbeat = now;
    size_t n = 0;
    for (size_t i = 0; i < l->n_peers; i++) n += l->peers[i].remove && leaf_of(l, l->peers[i].node_id) >= 0;
    uint8_t* args = xrealloc(NULL, 2 + 4 * n);
    memcpy(args, "hb", 2);
    n = 0;
    for (size_t i = 0; i < l->n_peers; i++) {
      if (l->peers[i].remove && leaf_of(l, l->peers[i].node_id) >= 0) put32(args + 2 + 4 * n++, l->peers[i].node_id);
    }
    l->to_removed = true;
    send_control(l, 0, OP_ACK, highest_tid(l), args, 2 + 4 * n);
    if (l->pushed != NULL && now < l->pushed_until) send_to_roster(l, 'C', l->pushed, l->pushed_len);
    l->to_removed = false;
    free(args);
    if (qel_node_state(l->node) == NODE_RESYNCING) {
      if (alone(l)) {
        /* Only a member at this epoch can end RESYNCING, and the only one
         * left is this member: its node takes its own response. */
        ByteBuffer r = qel_node_send_control(l->node, l->mls, 0, OP_DIGEST_RESP, 0, ++l->request_id, NULL, 0);
        if (r.data != NULL && r.len > 4) qel_string_free(qel_node_on_wire(l->node, l->mls, r.data + 4, r.len - 4));
        qel_buffer_free(r);
      } else {
        send_control(l, 0, OP_DIGEST_REQ, 0, NULL, 0);
      }
    }
  }
  if (l->node != 0) coordinate(l);
}

/* ---- Construction -------------------------------------------------------- */

qm_timers qm_default_timers(void) {
  return (qm_timers){.heartbeat = 250,
                     .resend = 400,
                     .ready = 2500,
                     .execute = 1500,
                     .gone = 3000,
                     .remove_gone = 6000,
                     .behind = 3000,
                     .join_retry = 1500,
                     .media_keep = 2000,
                     .stall = 1000};
}

static qm_loop* new_loop(uint32_t node_id, const qm_timers* timers, uint64_t now) {
  qm_loop* l = xrealloc(NULL, sizeof *l);
  memset(l, 0, sizeof *l);
  l->t = timers != NULL ? *timers : qm_default_timers();
  l->id = node_id;
  l->now = now;
  l->last_opened = now;
  return l;
}

qm_loop* qm_loop_create_group(uint32_t node_id, const qm_timers* timers, uint64_t now) {
  qm_loop* l = new_loop(node_id, timers, now);
  char identity[32];
  const int n = snprintf(identity, sizeof identity, "member-%u", node_id);
  l->mls = qel_mls_create((const uint8_t*)identity, (size_t)n);
  l->phase = QM_MEMBER;
  l->roster = xrealloc(NULL, sizeof *l->roster);
  l->roster[0] = (Leaf){node_id, 0};
  l->roster_len = 1;
  if (l->mls == 0 || !start_node(l, 0)) {
    qm_loop_destroy(l);
    return NULL;
  }
  persist(l);
  return l;
}

qm_loop* qm_loop_create_joiner(uint32_t node_id, const qm_timers* timers, uint64_t now) {
  qm_loop* l = new_loop(node_id, timers, now);
  l->phase = QM_JOINING;
  if (!new_join_session(l)) {
    qm_loop_destroy(l);
    return NULL;
  }
  return l;
}

qm_loop* qm_loop_restore(const uint8_t* s, size_t len, const qm_timers* timers, uint64_t now) {
  if (len < 16 || memcmp(s, "QML1", 4) != 0) return NULL;
  const uint8_t* p = s + 4;
  const uint8_t* end = s + len;
  qm_loop* l = new_loop(get32(p), timers, now);
  l->tid_seen = get32(p + 4);
  const uint32_t n = get32(p + 8);
  p += 12;
  if (n > 65536 || (size_t)(end - p) < 12 * (size_t)n + 1) goto bad;
  l->roster = xrealloc(NULL, (n + 1) * sizeof *l->roster);
  l->roster_len = n;
  for (uint32_t i = 0; i < n; i++, p += 12) {
    l->roster[i] = (Leaf){get32(p), get64(p + 4)};
    if (l->roster[i].node_id != 0 && l->roster[i].node_id != l->id) peer(l, l->roster[i].node_id);
  }
  const uint8_t flags = *p++;
  if (flags & 1) {
    if (end - p < 12) goto bad;
    l->held.mine = (flags & 2) != 0;
    l->held.tid = get32(p);
    l->held.driver = get32(p + 4);
    l->held.args_len = get32(p + 8);
    p += 12;
    if ((size_t)(end - p) < l->held.args_len) goto bad;
    l->held.args = dup_bytes(p, l->held.args_len);
    l->held.on = true;
    l->held.since = l->held.last_prepare = now;
    /* Seen: a transition this member starts goes above it. */
    if (l->held.tid > l->tid_seen) l->tid_seen = l->held.tid;
    p += l->held.args_len;
  }
  if (end - p < 4 || (size_t)(end - p - 4) < get32(p)) goto bad;
  l->mls = qel_mls_restore_state(p + 4, get32(p));
  if (l->mls == 0) goto bad;
  l->phase = QM_RESTORED;
  l->restored_epoch = qel_mls_epoch(l->mls);
  l->restored_at = now;
  Change c;
  if (l->held.on && !l->held.mine && parse_change(l->held.args, l->held.args_len, &c)) {
    /* The saved state may or may not carry the held commit: process it again
     * either way ("transition in progress" means it is there). */
    qel_mls_process_message(l->mls, c.commit, c.commit_len);
  }
  if (!start_node(l, l->held.on ? l->held.tid : 0) || !new_join_session(l)) goto bad;
  note(l, "restored at epoch %llu: receives only until the group moves on", (unsigned long long)l->restored_epoch);
  return l;
bad:
  qm_loop_destroy(l);
  return NULL;
}

void qm_loop_destroy(qm_loop* l) {
  if (l == NULL) return;
  group_drop(l);
  join_drop(l);
  for (size_t i = l->first_out; i < l->n_out; i++) qm_output_release(&l->out[i]);
  free(l->out);
  free(l);
}

/* ---- Host requests ------------------------------------------------------- */

bool qm_loop_send_text(qm_loop* l, uint64_t message_id, const uint8_t* text, size_t len, uint8_t format, uint64_t now) {
  l->now = now;
  if (!may_send(l)) return false;
  return take_frame(l, kwo_client_send(l->kwo, l->node, l->mls, 0, message_id, text, len, format), 0, "text");
}

bool qm_loop_send_audio(qm_loop* l, uint32_t source, const uint8_t* opus, size_t len, uint8_t format, uint64_t now) {
  l->now = now;
  if (!may_send(l)) return false;
  Peer* self = peer(l, l->id);
  if (self->vux == 0) self->vux = vux_client_create();
  return take_frame(l, vux_client_send(self->vux, l->node, l->mls, 0, source, now * 48, opus, len, format), 0,
                    "audio");
}

bool qm_loop_send_signal(qm_loop* l, uint32_t request_id, uint8_t format, uint64_t now) {
  l->now = now;
  if (!may_send(l)) return false;
  Peer* self = peer(l, l->id);
  if (self->zyn == 0) self->zyn = zyn_client_create();
  return take_frame(l, zyn_client_send(self->zyn, l->node, l->mls, 0, 100, 0, request_id, format), 0, "signal");
}

bool qm_loop_send_media(qm_loop* l, const uint8_t* media, size_t len, uint64_t now) {
  l->now = now;
  if (!may_send(l) || l->encryptor == 0) return false;
  ByteBuffer ct = qel_sframe_encrypt(l->encryptor, media, len, NULL, 0);
  if (ct.data == NULL) return false;
  uint8_t* body = xrealloc(NULL, 8 + ct.len);
  put64(body, l->sframe_epoch);
  memcpy(body + 8, ct.data, ct.len);
  send_to_roster(l, 'M', body, 8 + ct.len);
  free(body);
  qel_buffer_free(ct);
  return true;
}

void qm_loop_request_remove(qm_loop* l, uint32_t node_id, uint64_t now) {
  l->now = now;
  if (l->mls == 0 || node_id == l->id || leaf_of(l, node_id) < 0) return;
  peer(l, node_id)->remove = true;
}

void qm_loop_leave(qm_loop* l) { l->leaving = true; }

bool qm_loop_next_output(qm_loop* l, qm_output* out) {
  if (l->first_out == l->n_out) {
    l->first_out = l->n_out = 0;
    return false;
  }
  *out = l->out[l->first_out++];
  return true;
}

void qm_output_release(qm_output* out) {
  if (out->kind == QM_PERSIST && out->data != NULL) {
    volatile uint8_t* w = out->data;
    for (size_t i = 0; i < out->len; i++) w[i] = 0;
  }
  free(out->data);
  out->data = NULL;
  out->len = 0;
}

qm_status qm_loop_status(const qm_loop* l) {
  qm_status s = {.phase = l->phase, .node_id = l->id, .node_state = -1};
  if (l->mls != 0 && l->phase != QM_JOINING) s.mls_epoch = qel_mls_epoch(l->mls);
  if (l->node != 0) {
    s.node_epoch = qel_node_epoch(l->node);
    s.node_state = qel_node_state(l->node);
  }
  s.coordinator = l->node != 0 && coordinator((qm_loop*)l) == l->id;
  s.epoch_fingerprint = l->node != 0 ? l->epoch_fingerprint : 0;
  s.transition = l->held.on;
  s.roster_len = l->roster_len;
  for (uint32_t i = 0; i < l->roster_len && i < 64; i++) s.roster[i] = l->roster[i].node_id;
  return s;
}
