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
 * calling thread's last error (see each function), read with qel_last_error. */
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

#ifdef __cplusplus
}
#endif

#endif /* QUENDREL_H */
