/* The road a host walks with quendrel, in one process.
 *
 * Three members (Alice, Bob and Carol) each hold an MLS session, a node and
 * an audio, a signalling and a text client. The "network" is one inbox per
 * member: whatever a member sends is copied into the inboxes of the members
 * it is meant for, and pump() hands every queued message to the library on
 * the receiving side. The library itself never sees a socket, a file or a
 * clock of ours: the host carries every byte.
 *
 * Every step is checked. The trace says what happened; the last line sums it
 * up, and the exit status is non-zero when any step failed. */
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendrel.h"

/* ---- Small helpers: failures, JSON fields, base64 ------------------------ */

static int failures;
static unsigned frames_sent, verdicts_seen;

static void fail(const char* fmt, ...) {
  char* why = qel_last_error();
  va_list ap;
  va_start(ap, fmt);
  fputs("  FAILED: ", stdout);
  vprintf(fmt, ap);
  va_end(ap);
  if (why[0] != '\0') printf(" (last error: %s)", why);
  putchar('\n');
  qel_string_free(why);
  failures++;
}

#define CHECK(cond, ...)  \
  do {                    \
    if (!(cond)) {        \
      fail(__VA_ARGS__);  \
    }                     \
  } while (0)

/* One JSON value as it stands in the text: a string without its quotes (and
 * with its escapes left in), or the bare token of a number or literal. */
typedef struct {
  const char* p;
  size_t n;
} Span;

/* Skips a JSON string whose opening quote is at p; returns the position
 * after its closing quote, or end when it is not closed. */
static const char* skip_string(const char* p, const char* end) {
  for (p++; p < end; p++) {
    if (*p == '\\') {
      p++;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return end;
}

/* The next object of a JSON array of flat objects (node events), from *pos;
 * false when there is none. Strings are skipped whole, so braces inside a
 * reason text do not end the object. */
static bool next_object(const char** pos, const char* end, Span* obj) {
  const char* p = *pos;
  while (p < end && *p != '{') p++;
  if (p == end) return false;
  const char* start = p++;
  while (p < end && *p != '}') p = (*p == '"') ? skip_string(p, end) : p + 1;
  if (p == end) return false;
  obj->p = start;
  obj->n = (size_t)(p + 1 - start);
  *pos = p + 1;
  return true;
}

/* The value of key in one flat JSON object. */
static bool json_field(Span obj, const char* key, Span* out) {
  const char* end = obj.p + obj.n;
  const size_t key_len = strlen(key);
  const char* p = obj.p + 1;
  while (p < end && *p == '"') {
    const char* k = p + 1;
    p = skip_string(p, end);
    const bool match = (size_t)(p - 1 - k) == key_len && memcmp(k, key, key_len) == 0;
    if (p >= end || *p != ':') return false;
    p++;
    const char* v = p;
    if (*p == '"') {
      p = skip_string(p, end);
      if (match) {
        out->p = v + 1;
        out->n = (size_t)(p - 1 - out->p);
        return true;
      }
    } else {
      while (p < end && *p != ',' && *p != '}') p++;
      if (match) {
        out->p = v;
        out->n = (size_t)(p - v);
        return true;
      }
    }
    if (p < end && *p == ',') p++;
  }
  return false;
}

static bool field_is(Span obj, const char* key, const char* want) {
  Span v;
  return json_field(obj, key, &v) && v.n == strlen(want) && memcmp(v.p, want, v.n) == 0;
}

static uint64_t field_u64(Span obj, const char* key) {
  Span v;
  uint64_t x = 0;
  if (!json_field(obj, key, &v)) return 0;
  for (size_t i = 0; i < v.n && v.p[i] >= '0' && v.p[i] <= '9'; i++) x = x * 10 + (uint64_t)(v.p[i] - '0');
  return x;
}

static int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* Standard base64 with "=" padding into out (room for 3 bytes per 4
 * characters); returns the byte count, or -1 for text that is not base64. */
static long b64_decode(Span s, uint8_t* out) {
  if (s.n % 4 != 0) return -1;
  long n = 0;
  for (size_t i = 0; i < s.n; i += 4) {
    const bool last = i + 4 == s.n;
    const int pad = last ? (s.p[i + 3] == '=') + (s.p[i + 2] == '=') : 0;
    uint32_t group = 0;
    for (int j = 0; j < 4; j++) {
      const int v = j >= 4 - pad ? 0 : b64_value(s.p[i + j]);
      if (v < 0) return -1;
      group = group << 6 | (uint32_t)v;
    }
    out[n++] = (uint8_t)(group >> 16);
    if (pad < 2) out[n++] = (uint8_t)(group >> 8);
    if (pad < 1) out[n++] = (uint8_t)group;
  }
  return n;
}

/* The commit length in front of an invite result. */
static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void wipe(uint8_t* p, size_t n) {
  volatile uint8_t* v = p;
  while (n--) *v++ = 0;
}

/* ---- Members and the network -------------------------------------------- */

typedef enum { MSG_KEY_PACKAGE, MSG_COMMIT, MSG_WELCOME, MSG_FRAME, MSG_MEDIA } MsgKind;

typedef struct Msg {
  MsgKind kind;
  uint8_t* data;
  size_t len;
  struct Msg* next;
} Msg;

typedef struct {
  const char* name;
  uint32_t id; /* node id; also the SFrame sender id */
  uint32_t mls, node, vux, zyn, kwo, sframe, encryptor;
  bool in_group;
  /* Restored in a new process: it sends nothing, not even
   * ReadyForTransition, until its group has moved past restored_epoch. */
  bool restored;
  uint64_t restored_epoch;
  Msg *head, *tail; /* inbox */
  /* What this member's host has seen, for the checks. */
  unsigned fresh, duplicates, controls, advanced, errors, media;
  uint32_t last_error_code;
} Member;

enum { ALICE, BOB, CAROL, MEMBERS };
static Member members[MEMBERS] = {
    {.name = "alice", .id = 1},
    {.name = "bob", .id = 2},
    {.name = "carol", .id = 3},
};

static const char* const format_names[] = {"cbor", "protobuf", "flatbuffers"};
static const char* const media_label = "quendrel demo media";
static const uint8_t media_metadata[] = {'r', 't', 'p'};

static void post(Member* to, MsgKind kind, const uint8_t* data, size_t len) {
  Msg* m = calloc(1, sizeof *m);
  if (m == NULL || (len > 0 && (m->data = malloc(len)) == NULL)) {
    fputs("out of memory\n", stderr);
    exit(2);
  }
  if (len > 0) memcpy(m->data, data, len);
  m->kind = kind;
  m->len = len;
  if (to->tail != NULL) {
    to->tail->next = m;
  } else {
    to->head = m;
  }
  to->tail = m;
}

static Msg* take(Member* m) {
  Msg* msg = m->head;
  if (msg != NULL) {
    m->head = msg->next;
    if (m->head == NULL) m->tail = NULL;
  }
  return msg;
}

static void drop(Msg* msg) {
  free(msg->data);
  free(msg);
}

/* Sends one send-function result (tag, then envelope) to every other member
 * of the group that has a node, or to one member when to is not NULL; frees
 * the result. A member who joined by Welcome gets a node, and frames, once
 * the others have moved to the Welcome's epoch. */
static bool send_frame(Member* from, Member* to, ByteBuffer sent, const char* what) {
  if (sent.data == NULL || sent.len < 4) {
    qel_buffer_free(sent);
    fail("%s could not send %s", from->name, what);
    return false;
  }
  frames_sent++;
  for (int i = 0; i < MEMBERS; i++) {
    Member* m = &members[i];
    if (m == from || (to != NULL ? m != to : !m->in_group || m->node == 0)) continue;
    post(m, MSG_FRAME, sent.data + 4, sent.len - 4);
  }
  qel_buffer_free(sent);
  return true;
}

/* ---- The receiving side ------------------------------------------------- */

/* Hands one payload_received event to the client of its stream. */
static void accept_payload(Member* m, Span ev) {
  static const char* const streams[] = {"?", "audio", "text", "signal"};
  const uint64_t stream = field_u64(ev, "stream_type_code");
  const uint8_t codec = (uint8_t)field_u64(ev, "codec");
  const uint64_t epoch = qel_node_epoch(m->node);
  Span b64;
  if (stream < 1 || stream > 3 || codec > 2 || !json_field(ev, "plaintext_b64", &b64)) {
    fail("%s got a payload event it cannot read: %.*s", m->name, (int)ev.n, ev.p);
    return;
  }
  uint8_t* payload = malloc(b64.n / 4 * 3 + 1);
  const long len = payload != NULL ? b64_decode(b64, payload) : -1;
  char* verdict = NULL;
  if (len >= 0 && stream == 1) verdict = vux_client_accept(m->vux, epoch, payload, (size_t)len, codec);
  if (len >= 0 && stream == 2) verdict = kwo_client_accept(m->kwo, epoch, payload, (size_t)len, codec);
  if (len >= 0 && stream == 3) verdict = zyn_client_accept(m->zyn, epoch, payload, (size_t)len, codec);
  free(payload);
  if (verdict == NULL) {
    fail("%s could not decode plaintext_b64", m->name);
    return;
  }
  verdicts_seen++;
  printf("  %-5s <- %-6s %-11s from %-3llu %s\n", m->name, streams[stream], format_names[codec],
         (unsigned long long)field_u64(ev, "stream_id") / 100, verdict);
  const Span v = {verdict, strlen(verdict)};
  if (field_is(v, "status", "new")) {
    m->fresh++;
  } else if (field_is(v, "status", "duplicate")) {
    m->duplicates++;
  } else {
    fail("%s judged a payload %s", m->name, verdict);
  }
  qel_string_free(verdict);
}

static void finalize(Member* m);

/* Walks the JSON array of a node's events. A node that applies a transition
 * says so with epoch_advanced; its member merges the commit it holds right
 * then, before it sends anything, so that the group's epoch (whose keys seal
 * the frames) moves with the node's (whose numbering restarts at 1). */
static void handle_events(Member* m, char* events) {
  const char* pos = events;
  const char* end = events + strlen(events);
  Span ev;
  while (next_object(&pos, end, &ev)) {
    Span s;
    if (field_is(ev, "kind", "payload_received")) {
      accept_payload(m, ev);
    } else if (field_is(ev, "kind", "control")) {
      m->controls++;
      json_field(ev, "opcode", &s);
      printf("  %-5s <- control %.*s (transition %llu) from %llu\n", m->name, (int)s.n, s.p,
             (unsigned long long)field_u64(ev, "transition_id"), (unsigned long long)field_u64(ev, "from"));
    } else if (field_is(ev, "kind", "epoch_advanced")) {
      m->advanced++;
      printf("  %-5s node moves to epoch %llu (transition %llu)\n", m->name,
             (unsigned long long)field_u64(ev, "epoch"), (unsigned long long)field_u64(ev, "transition_id"));
      finalize(m);
    } else if (field_is(ev, "kind", "error")) {
      m->errors++;
      m->last_error_code = (uint32_t)field_u64(ev, "code");
      json_field(ev, "reason", &s);
      printf("  %-5s node refuses a frame: code %u, %.*s\n", m->name, m->last_error_code, (int)s.n, s.p);
    } else if (field_is(ev, "kind", "state_changed")) {
      Span to;
      json_field(ev, "from", &s);
      json_field(ev, "to", &to);
      printf("  %-5s node %.*s -> %.*s\n", m->name, (int)s.n, s.p, (int)to.n, to.p);
    } else {
      printf("  %-5s event %.*s\n", m->name, (int)ev.n, ev.p);
    }
  }
  qel_string_free(events);
}

static void receive(Member* m, Msg* msg) {
  switch (msg->kind) {
    case MSG_FRAME:
      handle_events(m, qel_node_on_wire(m->node, m->mls, msg->data, msg->len));
      break;
    case MSG_COMMIT: {
      const int32_t kind = qel_mls_process_message(m->mls, msg->data, msg->len);
      CHECK(kind == 1, "%s could not take the commit (kind %d)", m->name, (int)kind);
      if (kind == 1) printf("  %-5s holds a commit for epoch %llu\n", m->name,
                            (unsigned long long)qel_mls_epoch(m->mls) + 1);
      break;
    }
    case MSG_WELCOME:
      if (qel_mls_accept_welcome(m->mls, msg->data, msg->len)) {
        m->in_group = true;
        printf("  %-5s joins by Welcome at epoch %llu\n", m->name, (unsigned long long)qel_mls_epoch(m->mls));
      } else {
        fail("%s could not join by Welcome", m->name);
      }
      break;
    case MSG_MEDIA: {
      uint32_t sender = 0;
      ByteBuffer pt =
          qel_sframe_decrypt(m->sframe, msg->data, msg->len, media_metadata, sizeof media_metadata, &sender);
      if (pt.data == NULL) {
        char* why = qel_last_error();
        printf("  %-5s refuses a media frame: %s\n", m->name, why);
        qel_string_free(why);
        m->errors++;
        break;
      }
      m->media++;
      printf("  %-5s <- media  %zu bytes sealed, %zu opened, sender %u: \"%.*s\"\n", m->name, msg->len, pt.len,
             sender, (int)pt.len, (const char*)pt.data);
      qel_buffer_free(pt);
      break;
    }
    case MSG_KEY_PACKAGE:
      fail("%s got a key package it did not ask for", m->name);
      break;
  }
  drop(msg);
}

/* Delivers everything queued, in order, until every inbox is empty. Key
 * packages stay for the step that asked for them. */
static void pump(void) {
  for (bool busy = true; busy;) {
    busy = false;
    for (int i = 0; i < MEMBERS; i++) {
      Member* m = &members[i];
      if (m->head != NULL && m->head->kind != MSG_KEY_PACKAGE) {
        receive(m, take(m));
        busy = true;
      }
    }
  }
}

/* ---- Steps of the road -------------------------------------------------- */

static void step(const char* title) { printf("\n== %s\n", title); }

static bool create_session(Member* m) {
  m->mls = qel_mls_create((const uint8_t*)m->name, strlen(m->name));
  CHECK(m->mls != 0, "%s: no MLS session", m->name);
  return m->mls != 0;
}

/* The joiner hands its key package to the inviter, who adds it with a commit
 * for the other members and a Welcome for the joiner. The commit is merged
 * later, at finalize(). */
static bool invite(Member* inviter, Member* joiner) {
  ByteBuffer kp = qel_mls_export_key_package(joiner->mls);
  if (kp.data == NULL) {
    fail("%s has no key package", joiner->name);
    return false;
  }
  printf("  %-5s -> %s: key package, %zu bytes\n", joiner->name, inviter->name, kp.len);
  post(inviter, MSG_KEY_PACKAGE, kp.data, kp.len);
  qel_buffer_free(kp);

  Msg* got = take(inviter);
  ByteBuffer inv = qel_mls_invite_full(inviter->mls, got->data, got->len);
  drop(got);
  if (inv.data == NULL || inv.len < 4 || le32(inv.data) > inv.len - 4) {
    fail("%s could not invite %s", inviter->name, joiner->name);
    qel_buffer_free(inv);
    return false;
  }
  const size_t commit_len = le32(inv.data);
  const uint8_t* commit = inv.data + 4;
  printf("  %-5s invites %s: commit %zu bytes, Welcome %zu bytes\n", inviter->name, joiner->name, commit_len,
         inv.len - 4 - commit_len);
  for (int i = 0; i < MEMBERS; i++) {
    if (&members[i] != inviter && members[i].in_group) post(&members[i], MSG_COMMIT, commit, commit_len);
  }
  post(joiner, MSG_WELCOME, commit + commit_len, inv.len - 4 - commit_len);
  qel_buffer_free(inv);
  return true;
}

/* Merges what the member holds: a received commit or its own pending one.
 * A commit that removes the member succeeds too, but leaves its group where
 * it was: that is how the member's host learns of the removal. */
static void finalize(Member* m) {
  const uint64_t before = qel_mls_epoch(m->mls);
  CHECK(qel_mls_finalize_commit(m->mls), "%s could not merge its commit", m->name);
  const uint64_t after = qel_mls_epoch(m->mls);
  if (after != before) {
    printf("  %-5s merges: group epoch %llu -> %llu\n", m->name, (unsigned long long)before,
           (unsigned long long)after);
  } else {
    printf("  %-5s merges: removed, her group stays behind at epoch %llu\n", m->name, (unsigned long long)after);
  }
}

static void control(Member* from, Member* to, uint16_t opcode, uint32_t tid, uint32_t request_id) {
  static const char* const names[] = {"", "PrepareTransition", "ReadyForTransition", "ExecuteTransition"};
  printf("  %-5s -> %s %s (transition %u)\n", from->name, to != NULL ? to->name : "group", names[opcode], tid);
  send_frame(from, to, qel_node_send_control(from->node, from->mls, 0, opcode, tid, request_id, NULL, 0),
             names[opcode]);
}

static void send_audio(Member* from, uint8_t format, uint64_t rtp) {
  static const uint8_t opus[] = {0xfc, 0xff, 0xfe, 0x01, 0x02}; /* stands in for an Opus packet */
  send_frame(from, NULL,
             vux_client_send(from->vux, from->node, from->mls, 0, from->id * 10, rtp, opus, sizeof opus, format),
             "audio");
}

static void send_text(Member* from, uint64_t message_id, const char* text, uint8_t format) {
  send_frame(from, NULL,
             kwo_client_send(from->kwo, from->node, from->mls, 0, message_id, (const uint8_t*)text, strlen(text),
                             format),
             "text");
}

/* One signal per form: JOIN (it takes no arguments), ROLE_CHANGE with both
 * of its arguments and CODEC_UPDATE with its one, each argument map in CBOR. */
static void send_signal(Member* from, uint8_t format, uint32_t request_id) {
  static const uint8_t role_args[] = {0xa2, 0x00, 0x01, 0x01, 0x02};
  static const uint8_t codec_args[] = {0xa1, 0x00, 0x18, 0x6f};
  ByteBuffer sent;
  if (format == 0) {
    sent = zyn_client_send(from->zyn, from->node, from->mls, 0, 100, 0, request_id, format);
  } else if (format == 1) {
    sent = zyn_client_send_with_args(from->zyn, from->node, from->mls, 0, 102, 1, request_id, role_args,
                                     sizeof role_args, format);
  } else {
    sent = zyn_client_send_with_args(from->zyn, from->node, from->mls, 0, 400, 0, request_id, codec_args,
                                     sizeof codec_args, format);
  }
  send_frame(from, NULL, sent, "signal");
}

static void send_media(Member* from, const char* text) {
  ByteBuffer ct = qel_sframe_encrypt(from->encryptor, (const uint8_t*)text, strlen(text), media_metadata,
                                     sizeof media_metadata);
  if (ct.data == NULL) {
    fail("%s could not encrypt media", from->name);
    return;
  }
  for (int i = 0; i < MEMBERS; i++) {
    if (&members[i] != from && members[i].in_group) post(&members[i], MSG_MEDIA, ct.data, ct.len);
  }
  qel_buffer_free(ct);
}

/* A receiving SFrame session for the group's current epoch; with_encryptor
 * also this member's encryptor under it. Both belong to that one epoch. */
static void start_sframe(Member* m, bool with_encryptor) {
  m->sframe = qel_sframe_session_create(m->mls, 0, media_label, strlen(media_label));
  CHECK(m->sframe != 0, "%s: no SFrame session", m->name);
  if (!with_encryptor) return;
  m->encryptor = qel_sframe_encryptor_create(m->mls, m->sframe, m->id, 0, media_label, strlen(media_label));
  CHECK(m->encryptor != 0, "%s: no SFrame encryptor", m->name);
}

static void stop_sframe(Member* m) {
  qel_sframe_encryptor_free(m->encryptor);
  qel_sframe_session_free(m->sframe);
  m->encryptor = m->sframe = 0;
}

/* A node for the member at its group's epoch, and its three clients. */
static bool start_node(Member* m, const uint8_t gid[16], bool creator) {
  m->node = qel_node_create(m->id, gid);
  m->vux = vux_client_create();
  m->zyn = zyn_client_create();
  m->kwo = kwo_client_create();
  const uint64_t epoch = qel_mls_epoch(m->mls);
  const bool ok = creator ? qel_node_bootstrap_creator(m->node, epoch) : qel_node_bootstrap_joiner(m->node, epoch, 0);
  CHECK(ok && m->node != 0 && m->vux != 0 && m->zyn != 0 && m->kwo != 0, "%s: node or clients", m->name);
  /* The bootstrap's state_changed events wait in the queue until drained. */
  qel_string_free(qel_node_drain_events(m->node));
  CHECK(qel_node_state(m->node) == 3, "%s: node not ACTIVE", m->name);
  printf("  %-5s node %u ACTIVE at epoch %llu\n", m->name, m->id, (unsigned long long)qel_node_epoch(m->node));
  return failures == 0;
}

/* Everything the member's host holds goes, as when its process ends: the
 * SFrame state, the clients, the node and the MLS session. */
static void stop_member(Member* m) {
  stop_sframe(m);
  kwo_client_destroy(m->kwo);
  zyn_client_destroy(m->zyn);
  vux_client_destroy(m->vux);
  qel_node_destroy(m->node);
  qel_mls_destroy(m->mls);
  m->kwo = m->zyn = m->vux = m->node = m->mls = 0;
  m->in_group = false;
}

static void check_in_step(Member* m) {
  CHECK(qel_node_epoch(m->node) == qel_mls_epoch(m->mls), "%s: node epoch %llu, group epoch %llu", m->name,
        (unsigned long long)qel_node_epoch(m->node), (unsigned long long)qel_mls_epoch(m->mls));
}

static void reset_counts(void) {
  for (int i = 0; i < MEMBERS; i++) {
    Member* m = &members[i];
    m->fresh = m->duplicates = m->controls = m->advanced = m->errors = m->media = 0;
    m->last_error_code = 0;
  }
}

/* Runs transition tid among the members who have a node: Alice prepares,
 * the others answer ready, Alice executes. Each receiving node applies it
 * as ExecuteTransition arrives, Alice's when her host says so, and each
 * member merges its commit as its node applies (handle_events). Every member
 * that answers holds the commit already (it was posted before). A member
 * restored in a new process does not answer: its Ready would be a frame of
 * the epoch its old node sent in. Alice does not wait for it, and its node
 * applies the Execute all the same. */
static void transition(uint32_t tid, uint32_t request_id) {
  Member* const alice = &members[ALICE];
  control(alice, NULL, 1, tid, request_id++);
  pump();
  for (int i = 0; i < MEMBERS; i++) {
    Member* m = &members[i];
    if (m != alice && m->in_group && m->node != 0 && !m->restored) control(m, alice, 2, tid, request_id++);
  }
  pump();
  control(alice, NULL, 3, tid, request_id);
  pump();
  CHECK(qel_node_apply_transition(alice->node, tid), "alice could not apply transition %u", tid);
  handle_events(alice, qel_node_drain_events(alice->node));
}

/* ---- The road ------------------------------------------------------------ */

static void road(void) {
  Member* const alice = &members[ALICE];
  Member* const bob = &members[BOB];
  Member* const carol = &members[CAROL];

  step("1. Sessions: one MLS group per member, Alice's is the one the others join");
  for (int i = 0; i < MEMBERS; i++) {
    if (!create_session(&members[i])) return;
  }
  alice->in_group = true;
  uint8_t gid[16];
  CHECK(qel_mls_group_id(alice->mls, gid), "no group id");
  printf("  group ");
  for (int i = 0; i < 16; i++) printf("%02x", gid[i]);
  printf(", epoch %llu\n", (unsigned long long)qel_mls_epoch(alice->mls));

  step("2. Alice invites Bob, then Carol; each joins by Welcome");
  if (!invite(alice, bob)) return;
  pump();
  finalize(alice);
  if (!invite(alice, carol)) return;
  pump();
  finalize(alice);
  finalize(bob);
  const uint64_t epoch = qel_mls_epoch(alice->mls);
  for (int i = 0; i < MEMBERS; i++) {
    CHECK(members[i].in_group && qel_mls_epoch(members[i].mls) == epoch, "%s is not in the group at epoch %llu",
          members[i].name, (unsigned long long)epoch);
  }
  if (failures) return;

  step("3. Nodes and clients, bootstrapped at the group's epoch");
  for (int i = 0; i < MEMBERS; i++) {
    if (!start_node(&members[i], gid, i == ALICE)) return;
  }

  step("4. Audio from Alice, signals from Bob, text from Carol, in all three forms");
  reset_counts();
  static const char* const texts[] = {"hello from carol", "ciao", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf"};
  for (uint8_t f = 0; f < 3; f++) {
    send_audio(alice, f, 960u * (f + 1u));
    send_signal(bob, f, 17 + f);
    send_text(carol, 1 + f, texts[f], f);
  }
  pump();
  for (int i = 0; i < MEMBERS; i++) {
    CHECK(members[i].fresh == 6, "%s accepted %u of 6 payloads", members[i].name, members[i].fresh);
  }
  if (failures) return;

  step("5. A resent text is a duplicate; a replayed frame is refused by the node");
  reset_counts();
  send_text(carol, 3, texts[2], 2);
  pump();
  CHECK(alice->duplicates == 1 && bob->duplicates == 1, "the resent text was not a duplicate");
  {
    /* The network hands Bob this frame twice. */
    ByteBuffer sent = kwo_client_send(carol->kwo, carol->node, carol->mls, 0, 4, (const uint8_t*)"once", 4, 0);
    if (sent.data != NULL && sent.len >= 4) post(bob, MSG_FRAME, sent.data + 4, sent.len - 4);
    send_frame(carol, bob, sent, "text");
  }
  pump();
  CHECK(bob->fresh == 1 && bob->errors == 1 && bob->last_error_code == 5, "bob did not refuse the replay");
  CHECK(qel_node_state(bob->node) == 3, "a replay moved bob's node");
  if (failures) return;

  step("6. Alice removes Carol; the transition moves Alice and Bob with the commit");
  reset_counts();
  ByteBuffer rm = qel_mls_remove(alice->mls, 2); /* Carol sits at leaf 2 */
  if (rm.data == NULL) {
    fail("alice could not remove carol");
    return;
  }
  printf("  alice -> bob, carol: commit removing carol, %zu bytes\n", rm.len);
  post(bob, MSG_COMMIT, rm.data, rm.len);
  post(carol, MSG_COMMIT, rm.data, rm.len);
  qel_buffer_free(rm);
  pump();
  carol->in_group = false; /* the control frames go to the members who stay */
  transition(1, 1);
  CHECK(bob->advanced == 1 && alice->advanced == 1, "the nodes did not advance");
  CHECK(alice->controls == 1 && bob->controls == 2, "controls: alice %u, bob %u", alice->controls, bob->controls);
  check_in_step(alice);
  check_in_step(bob);
  CHECK(qel_mls_epoch(alice->mls) == epoch + 1 && qel_mls_epoch(bob->mls) == epoch + 1, "epochs do not match");
  if (failures) return;

  step("7. The new epoch: streams restart at 1; Carol learns she was removed");
  reset_counts();
  send_audio(alice, 0, 960u * 4);
  {
    /* A host that has not yet dropped Carol still hands her a copy. */
    ByteBuffer sent =
        kwo_client_send(alice->kwo, alice->node, alice->mls, 0, 5, (const uint8_t*)"carol has left", 14, 1);
    if (sent.data != NULL && sent.len >= 4) post(carol, MSG_FRAME, sent.data + 4, sent.len - 4);
    send_frame(alice, NULL, sent, "text");
  }
  pump();
  CHECK(bob->fresh == 2, "bob accepted %u of 2 payloads in the new epoch", bob->fresh);
  CHECK(carol->fresh == 0 && carol->errors >= 1 && carol->last_error_code == 3,
        "carol's node did not refuse a frame of the new epoch");
  /* Frames of the next epoch while she holds a commit: Carol's host merges
   * it. Her group stays at the old epoch and her MLS calls fail from now on. */
  finalize(carol);
  CHECK(qel_mls_epoch(carol->mls) == epoch, "carol's group moved");
  {
    ByteBuffer sent = kwo_client_send(carol->kwo, carol->node, carol->mls, 0, 6, (const uint8_t*)"me?", 3, 0);
    char* why = qel_last_error();
    CHECK(sent.data == NULL && strstr(why, "group is inactive") != NULL, "carol could still send: %s", why);
    printf("  carol can no longer send: %s\n", why);
    qel_string_free(why);
    qel_buffer_free(sent);
  }
  if (failures) return;

  step("8. SFrame: media sealed under keys exported from the group's epoch");
  reset_counts();
  start_sframe(alice, true);
  start_sframe(bob, true);
  send_media(alice, "alice video frame 1");
  send_media(bob, "bob audio frame 1");
  pump();
  CHECK(alice->media == 1 && bob->media == 1, "media was not opened");
  {
    ByteBuffer ct = qel_sframe_encrypt(alice->encryptor, (const uint8_t*)"once", 4, media_metadata,
                                       sizeof media_metadata);
    if (ct.data != NULL) {
      post(bob, MSG_MEDIA, ct.data, ct.len);
      post(bob, MSG_MEDIA, ct.data, ct.len);
    }
    qel_buffer_free(ct);
  }
  pump();
  CHECK(bob->media == 2 && bob->errors == 1, "bob did not refuse the replayed media frame");
  if (failures) return;

  step("9. Bob's host restarts: his session comes back from its state blob, nothing else does");
  reset_counts();
  ByteBuffer blob = qel_mls_export_state(bob->mls);
  if (blob.data == NULL) {
    fail("bob's state could not be exported");
    return;
  }
  printf("  bob   state blob %zu bytes (private keys: kept as a secret, wiped after use)\n", blob.len);
  stop_member(bob);
  bob->mls = qel_mls_restore_state(blob.data, blob.len);
  wipe(blob.data, blob.len);
  qel_buffer_free(blob);
  CHECK(bob->mls != 0, "bob's session was not restored");
  if (bob->mls == 0) return;
  bob->in_group = true;
  bob->restored = true;
  bob->restored_epoch = qel_mls_epoch(bob->mls);
  printf("  bob   restored at epoch %llu\n", (unsigned long long)qel_mls_epoch(bob->mls));
  if (!start_node(bob, gid, false)) return;
  /* Bob only receives until the group moves to a new epoch: in this one his
   * new node would number from 1 again and a new encryptor count from 0,
   * under keys that his old ones already used. */
  start_sframe(bob, false);
  send_text(alice, 6, "still there, bob?", 2);
  send_media(alice, "alice video frame 2");
  pump();
  CHECK(bob->fresh == 1 && bob->media == 1, "the restored session does not receive");
  if (failures) return;

  step("10. Alice invites Carol again; the transition moves everyone to a new epoch");
  reset_counts();
  /* Removed is final for a session: Carol comes back with a new one. */
  stop_member(carol);
  if (!create_session(carol) || !invite(alice, carol)) return;
  pump();
  transition(2, 4);
  CHECK(bob->advanced == 1 && alice->advanced == 1, "the nodes did not advance");
  CHECK(bob->controls == 2, "bob took %u of 2 control requests", bob->controls);
  if (qel_mls_epoch(bob->mls) > bob->restored_epoch) bob->restored = false; /* he may send again */
  CHECK(!bob->restored, "bob's group did not move past the epoch he was restored in");
  check_in_step(alice);
  check_in_step(bob);
  CHECK(qel_mls_epoch(carol->mls) == epoch + 2 && qel_mls_epoch(alice->mls) == epoch + 2 &&
            qel_mls_epoch(bob->mls) == epoch + 2,
        "epochs do not match");
  if (failures || !start_node(carol, gid, false)) return;

  step("11. Everyone sends in the new epoch, Bob too, with SFrame keys of that epoch");
  reset_counts();
  for (int i = 0; i < MEMBERS; i++) {
    stop_sframe(&members[i]);
    start_sframe(&members[i], true);
  }
  send_text(bob, 7, "back again", 0);
  send_signal(carol, 1, 50);
  send_audio(alice, 2, 960u * 5);
  send_media(bob, "bob audio frame 2");
  pump();
  for (int i = 0; i < MEMBERS; i++) {
    CHECK(members[i].fresh == 2 && members[i].media == (i == BOB ? 0u : 1u), "%s: %u payloads, %u media",
          members[i].name, members[i].fresh, members[i].media);
  }
}

static void teardown(void) {
  for (int i = 0; i < MEMBERS; i++) {
    Member* m = &members[i];
    while (m->head != NULL) drop(take(m));
    stop_member(m);
  }
}

int main(void) {
  char* version = qel_version();
  printf("%s: three members, one process, the host's own queues for a network\n", version);
  qel_string_free(version);
  road();
  const uint64_t epoch = qel_mls_epoch(members[ALICE].mls);
  teardown();
  if (failures == 0) {
    printf("\nok: 3 members, %u frames sent, %u verdicts, group at epoch %llu, carol removed and invited again, bob restored\n",
           frames_sent, verdicts_seen, (unsigned long long)epoch);
  } else {
    printf("\nFAILED: %d step(s) went wrong (%u frames sent, %u verdicts)\n", failures, frames_sent, verdicts_seen);
  }
  return failures == 0 ? 0 : 1;
}
