/* quendrel: end-to-end-encrypted group sessions behind a plain C interface.
 *
 * The library moves no bytes over a network and keeps nothing on disk: the
 * host carries every byte it returns. Every C string and ByteBuffer that a
 * function returns belongs to the caller, who frees it with qel_string_free
 * or qel_buffer_free. Functions may be called from any thread; calls on one
 * object are serialised by that object's lock.
 *
 * Objects are named by 32-bit handles; 0 names no object and is the failure
 * value of every create function. A failing function may leave a text in the
 * calling thread's last error (see each function), read with qel_last_error.
 *
 * The declarations stand in one section per family. Each starts its line
 * with QEL_EXPORT and names its function on that line; a test compares them
 * with what the shared library exports. */
#ifndef QUENDREL_H
#define QUENDREL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_EXPORT __attribute__((visibility("default")))

/* Bytes returned by the library, by value. {NULL, 0, 0} is the failure
 * value; a successful result never has a NULL data pointer, even when len is
 * 0 (an empty result may have cap 0 and must then not be read). Hand every
 * buffer back unchanged to qel_buffer_free. */
typedef struct ByteBuffer {
  uint8_t* data;
  size_t len;
  size_t cap;
} ByteBuffer;

/* ---- Core: version, last error, memory, error codes ---------------------- */

/* A new string "quendrel 1.9.2-rc2 (qel + kwo + vux + zyn)" on every call;
 * free it with qel_string_free. Never fails; last error untouched. */
QEL_EXPORT char* qel_version(void);

/* A new string holding the calling thread's last error text, "" when it has
 * none; never NULL. NUL bytes of the text come back as '?'. Free it with
 * qel_string_free. The last error stays as it was. */
QEL_EXPORT char* qel_last_error(void);

/* Frees a string returned by the library; NULL does nothing. Last error
 * untouched. */
QEL_EXPORT void qel_string_free(char* s);

/* Frees a buffer returned by the library; the failure value and an empty
 * result (cap 0) do nothing. Last error untouched. */
QEL_EXPORT void qel_buffer_free(ByteBuffer buf);

/* The CBOR error descriptor of an ERR_* code (a map of "code", "class",
 * "retryable", "fatal", "reason" = the code's name, "det" = empty bytes); free
 * it with qel_buffer_free. An unknown code gives {NULL, 0, 0} and sets the
 * last error to "unknown error code 0x" and four upper-case hex digits. A
 * success leaves the last error as it was. */
QEL_EXPORT ByteBuffer qel_error_lookup(uint16_t code);

/* ---- Frames -------------------------------------------------------------- */

/* The CBOR frame envelope built from raw fields, exactly what
 * qel_node_on_wire accepts, with no 4-byte tag in front, no seal on the
 * payload and no node consulted: "v" = version (any value), "gid" = the 16
 * bytes at group_id16, "ep", "tid", "st", "sid", "fl", "seq" = the arguments,
 * "pl" = a copy of payload_len bytes at payload and "psz" = the low 32 bits
 * of payload_len; a NULL payload or a payload_len of 0 gives an empty "pl"
 * and "psz" 0. "pf" is 0 and left out (10 map entries). Free the result with
 * qel_buffer_free. Empties the last error and never sets it. group_id16 must
 * point to 16 readable bytes; a NULL group_id16 gives {NULL, 0, 0}. */
QEL_EXPORT ByteBuffer qel_frame_encode_v(uint8_t version, const uint8_t* group_id16, uint64_t epoch, uint32_t tid,
                                         uint8_t stream_type, uint32_t stream_id, uint16_t flags, uint32_t seq,
                                         const uint8_t* payload, size_t payload_len);

/* ---- Nodes ----------------------------------------------------------------
 *
 * A node is one member's protocol state in one group session: its node id,
 * the 16-byte group id and epoch it frames with, the transition in progress,
 * per-stream send numbers and receive marks, and a queue of events. The host
 * learns what happened only from that queue, as a JSON array returned by
 * qel_node_on_wire and qel_node_drain_events; each event leaves the queue in
 * exactly one returned text.
 *
 * States (qel_node_state): 0 IDLE, 1 CONNECTING, 2 ESTABLISHING_GROUP,
 * 3 ACTIVE, 4 RESYNCING, 5 FAILED. Only ESTABLISHING_GROUP, ACTIVE and
 * RESYNCING may send; frames are received in every state. */

/* A new IDLE node at epoch 0 for member node_id in the group whose 16-byte id
 * is at group_id16 (copied). Returns its handle (the first is 1), or 0 when
 * group_id16 is NULL. Empties the last error and never sets it. */
QEL_EXPORT uint32_t qel_node_create(uint32_t node_id, const uint8_t* group_id16);

/* Unregisters the node; a call still using it finishes first. An unknown
 * handle does nothing. Last error untouched. */
QEL_EXPORT void qel_node_destroy(uint32_t node);

/* The node's state (0..5), or -1 for an unknown handle. Last error
 * untouched. */
QEL_EXPORT int32_t qel_node_state(uint32_t node);

/* The node's epoch, or 0 for an unknown handle. Last error untouched. */
QEL_EXPORT uint64_t qel_node_epoch(uint32_t node);

/* The id of the last transition the node applied (0 before any), or 0 for an
 * unknown handle. Last error untouched. */
QEL_EXPORT uint32_t qel_node_last_transition_id(uint32_t node);

/* Sets the node's epoch; send numbers and receive marks go on where they
 * were and no event is queued. false for an unknown handle. Last error
 * untouched. */
QEL_EXPORT bool qel_node_set_epoch(uint32_t node, uint64_t epoch);

/* Applies transition tid as it is, without checks: the epoch advances by one
 * (wrapping), tid becomes the last transition, nothing stays pending, every
 * stream restarts at sequence 1 with its receive mark at 0, and an
 * epoch_advanced event is queued. The state does not change. The node that
 * sent ExecuteTransition calls this for itself. false for an unknown handle.
 * Last error untouched. */
QEL_EXPORT bool qel_node_apply_transition(uint32_t node, uint32_t tid);

/* Moves a new node to ACTIVE at epoch (IDLE -> CONNECTING ->
 * ESTABLISHING_GROUP -> ACTIVE, each a state_changed event). From any other
 * state than IDLE or CONNECTING the node ends FAILED; the epoch is set
 * either way. false for an unknown handle. Last error untouched. */
QEL_EXPORT bool qel_node_bootstrap_creator(uint32_t node, uint64_t epoch);

/* As qel_node_bootstrap_creator; a tid other than 0 also becomes the pending
 * transition. false for an unknown handle. Last error untouched. */
QEL_EXPORT bool qel_node_bootstrap_joiner(uint32_t node, uint64_t epoch, uint32_t tid);

/* Sends control request opcode (1 PrepareTransition, 2 ReadyForTransition,
 * 3 ExecuteTransition, 4 AbortTransition, 5 GroupStateDigestRequest,
 * 6 GroupStateDigestResponse, 7 ReportInvalidCommit, 8 CapabilitiesAdvertise,
 * 9 Ack, 10 Nack) naming transition tid, with the host's request_id and
 * args_len bytes of args (NULL or 0 for none), sealed by the MLS session mls.
 * PrepareTransition makes tid this node's pending transition and
 * AbortTransition drops it, even when the send then fails; ExecuteTransition
 * does not apply it (call qel_node_apply_transition).
 * Returns the tag as 4 bytes little-endian followed by the frame envelope to
 * send (without the tag); free it with qel_buffer_free. On failure returns
 * {NULL, 0, 0} with the last error set to "bad opcode 0x000B" (opcode 0 or
 * above 10, checked before the handles), "bad node/mls handle", "invalid
 * state: cannot send in state IDLE" (and the like) or "mls: " and the MLS
 * session's error. Empties the last error on entry. */
QEL_EXPORT ByteBuffer qel_node_send_control(uint32_t node, uint32_t mls, uint32_t tag, uint16_t opcode,
                                            uint32_t tid, uint32_t request_id, const uint8_t* args,
                                            size_t args_len);

/* Receives one frame envelope (without the tag) of len bytes at data, checks
 * it, opens it with the MLS session mls and queues what came of it: a
 * payload_received, control, coordinator_claim, epoch_advanced or
 * state_changed event, or an error event. Returns every queued event of the
 * node, earlier ones included, as one JSON array, and empties the queue; free
 * it with qel_string_free. For an unknown node or MLS handle returns "[]",
 * leaves the queue as it was and sets the last error to "bad node/mls
 * handle"; nothing else sets it. Empties the last error on entry. */
QEL_EXPORT char* qel_node_on_wire(uint32_t node, uint32_t mls, const uint8_t* data, size_t len);

/* Every queued event of the node as one JSON array ("[]" for none), emptying
 * the queue; "[]" for an unknown handle. Free it with qel_string_free. Last
 * error untouched. */
QEL_EXPORT char* qel_node_drain_events(uint32_t node);

#ifdef __cplusplus
}
#endif

#endif /* QUENDREL_H */
