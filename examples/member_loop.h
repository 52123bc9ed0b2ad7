/* A reference member loop for quendrel: one member of one group, driven by
 * the host's bytes and clock.
 *
 * Copy member_loop.h and member_loop.c into a host. The loop uses only
 * quendrel.h and jansson (for the node events and verdicts). It owns no
 * socket, thread, clock or file: the host hands it what arrived and the
 * current time, and takes from it what to send, to whom, what to store and
 * the payloads received. One loop drives one member's MLS session, node,
 * payload clients and SFrame session and encryptor by the rules of the
 * README's "The host's loop" section; that section says what each rule is
 * for, this file says how the host plugs it in.
 *
 * Calls on one loop must not run at the same time (the host serialises
 * them); different loops are independent.
 *
 * What travels between loops (every message is one byte string the host
 * carries whole, as one datagram or one length-prefixed record of a stream):
 *
 *   byte 0     kind: 'F' a node frame envelope, 'M' an SFrame media frame,
 *              'J' a request to join, 'W' a Welcome, 'C' a commit that its
 *              sender merged alone
 *   bytes 1-4  the sender's node id, little-endian (a label for liveness and
 *              replies; nothing is decided on it alone)
 *   'F'        the envelope as a send function returned it, without its tag
 *   'M'        the sender's epoch (8 bytes little-endian), then the SFrame frame
 *   'J'        1 when the sender is a restored member (it still holds the
 *              group's state) or 0, then a key package of a new MLS session
 *              of the sender
 *   'W'        the joiner's node id (4), the highest transition id the sender
 *              knows (4), the number of roster entries (4),
 *              each entry's leaf index (4), node id (4) and key-package
 *              fingerprint (8), then the Welcome
 *   'C'        the transition id (4), then what a PrepareTransition's args
 *              would have held
 *
 * Commits never travel alone: a commit rides inside the args of the
 * PrepareTransition that announces it, sealed with the group's keys, behind
 * a header that says what it changes (see member_loop.c). Join requests and
 * Welcomes travel in the clear, as MLS lets them, and the roster beside a
 * Welcome is not sealed: carry these messages over the same authenticated,
 * encrypted transport as the frames.
 *
 * Times are milliseconds on any clock that only moves forward. */
#ifndef QUENDREL_MEMBER_LOOP_H
#define QUENDREL_MEMBER_LOOP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qm_loop qm_loop;

/* What the host is handed, one item at a time, by qm_loop_next_output. */
typedef enum {
  QM_SEND = 1,    /* carry data to node id "to" (0: to every peer the host
                     knows, for a member not yet in the group) */
  QM_PAYLOAD = 2, /* a payload received and judged new: kind, from, id, data */
  QM_PERSIST = 3, /* store data as this member's saved state, replacing the
                     one before, BEFORE carrying any QM_SEND that follows it
                     (it holds private keys: keep it as a secret) */
  QM_NOTE = 4,    /* a line for the host's log: what the loop decided */
} qm_output_kind;

typedef enum { QM_TEXT = 1, QM_AUDIO = 2, QM_SIGNAL = 3, QM_MEDIA = 4 } qm_payload_kind;

typedef struct {
  qm_output_kind kind;
  uint32_t to;           /* QM_SEND */
  qm_payload_kind payload_kind; /* QM_PAYLOAD */
  uint32_t from;         /* QM_PAYLOAD: the sending node id as the frame states it */
  uint64_t id;           /* QM_PAYLOAD: text message id, audio media source, signal
                            request id; 0 for media */
  uint32_t value;        /* QM_PAYLOAD: audio frame length, signal code */
  uint8_t* data;         /* malloc'd: the bytes to send or store, the text or
                            media payload, the note; released by qm_output_release */
  size_t len;
} qm_output;

/* Where the member stands. */
typedef enum {
  QM_JOINING = 1,  /* asking to be invited, not yet in a group */
  QM_MEMBER = 2,   /* in the group */
  QM_RESTORED = 3, /* in the group from a saved state in a new process: it
                      receives, sends nothing until the group has moved past
                      the saved epoch, and asks to be invited again meanwhile */
  QM_LEFT = 4,     /* removed, and told by qm_loop_leave not to come back */
} qm_phase;

typedef struct {
  qm_phase phase;
  uint32_t node_id;
  uint64_t mls_epoch;   /* 0 while joining */
  uint64_t epoch_fingerprint; /* tells group states apart: members of one
                                 state at one epoch share it, a fork at the
                                 same epoch number does not */
  uint64_t node_epoch;
  int32_t node_state;   /* qel_node_state; -1 without a node */
  bool coordinator;     /* it coordinates the group in its own view */
  bool transition;      /* a transition of its own or of another is under way */
  uint32_t roster_len;  /* leaves, blank ones included */
  uint32_t roster[64];  /* node id per leaf (0: blank), the first 64 leaves */
} qm_status;

/* Timers of the loop (milliseconds); qm_default_timers gives the values the
 * simulation proves. */
typedef struct {
  uint32_t heartbeat;   /* a member says it is there this often */
  uint32_t resend;      /* the coordinator sends its PrepareTransition again */
  uint32_t ready;       /* READY: the coordinator waits this long for every Ready */
  uint32_t execute;     /* EXECUTE: a member Ready for a coordinator gone silent
                           waits this long before it drives the commit itself
                           (if it coordinates now); with "ready", how long a
                           coordinator heard but quiet on PrepareTransition
                           takes to count as having aborted */
  uint32_t gone;        /* COORDINATOR_GONE: a member not heard for this long
                           is not waited for and does not coordinate */
  uint32_t remove_gone; /* ... and is removed after this long */
  uint32_t behind;      /* a member that sees only later epochs for this long
                           asks to be invited again */
  uint32_t join_retry;  /* a joiner asks again this often */
  uint32_t media_keep;  /* the previous epoch's SFrame session is kept this
                           long for media still in flight */
  uint32_t stall;       /* a gap this long between calls means the process did
                           not run: the silence timers start again */
} qm_timers;

qm_timers qm_default_timers(void);

/* A member that founds a new group (the first coordinator). */
qm_loop* qm_loop_create_group(uint32_t node_id, const qm_timers* timers, uint64_t now);

/* A member that asks to join (sends 'J' requests until a Welcome comes). */
qm_loop* qm_loop_create_joiner(uint32_t node_id, const qm_timers* timers, uint64_t now);

/* A member whose process ended, from the last QM_PERSIST it emitted. NULL
 * when the saved state does not restore. */
qm_loop* qm_loop_restore(const uint8_t* saved, size_t len, const qm_timers* timers, uint64_t now);

/* Ends the loop and every library object it holds (as a process end does). */
void qm_loop_destroy(qm_loop* loop);

/* One message the host received from node id "from" (as its transport
 * knows it; 0 when it does not know). */
void qm_loop_receive(qm_loop* loop, uint32_t from, const uint8_t* data, size_t len, uint64_t now);

/* Runs the timers; call it often (every few tens of milliseconds). */
void qm_loop_tick(qm_loop* loop, uint64_t now);

/* Payloads to every other member. False when the member may not send now
 * (joining, restored, in the middle of a merge) or the library refused. */
bool qm_loop_send_text(qm_loop* loop, uint64_t message_id, const uint8_t* text, size_t len, uint8_t format,
                       uint64_t now);
bool qm_loop_send_audio(qm_loop* loop, uint32_t media_source, const uint8_t* opus, size_t len, uint8_t format,
                        uint64_t now);
bool qm_loop_send_signal(qm_loop* loop, uint32_t request_id, uint8_t format, uint64_t now);
bool qm_loop_send_media(qm_loop* loop, const uint8_t* media, size_t len, uint64_t now);

/* Asks the group to remove member node_id (any member may ask; the
 * coordinator carries it out). */
void qm_loop_request_remove(qm_loop* loop, uint32_t node_id, uint64_t now);

/* From now on a removal ends the member (QM_LEFT) instead of asking to be
 * invited again. */
void qm_loop_leave(qm_loop* loop);

/* The next item for the host, or false when there is none. The item's data
 * is the host's until qm_output_release. */
bool qm_loop_next_output(qm_loop* loop, qm_output* out);
void qm_output_release(qm_output* out);

qm_status qm_loop_status(const qm_loop* loop);

#ifdef __cplusplus
}
#endif

#endif /* QUENDREL_MEMBER_LOOP_H */
