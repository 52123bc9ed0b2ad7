/* quendrel: end-to-end-encrypted group sessions behind a plain C interface.
 *
 * The library moves no bytes over a network and keeps nothing on disk: the
 * host carries every byte it returns. Every C string and ByteBuffer that a
 * function returns belongs to the caller, who frees it with qel_string_free
 * or qel_buffer_free. Functions may be called from any thread; calls on one
 * object are serialised by that object's lock. */
#ifndef QUENDREL_H
#define QUENDREL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_EXPORT __attribute__((visibility("default")))

/* Bytes returned by the library. {NULL, 0, 0} is the failure value; a
 * successful result never has a NULL data pointer, even when len is 0. */
typedef struct ByteBuffer {
  uint8_t* data;
  uint64_t len;
  uint64_t cap;
} ByteBuffer;

/* The version text. Caller frees it with qel_string_free. */
QEL_EXPORT char* qel_version(void);

/* Frees a C string returned by the library; NULL is ignored. */
QEL_EXPORT void qel_string_free(char* s);

#ifdef __cplusplus
}
#endif

#endif /* QUENDREL_H */
