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

#ifdef __cplusplus
}
#endif

#endif /* QUENDREL_H */
