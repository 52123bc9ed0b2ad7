/* The C interface from a C host: only quendrel.h and the shared library. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "quendrel.h"

/* Failed checks are counted instead of aborting, so every check in every test runs and main
   reports the total. */
static int failures = 0;

/* The do/while(0) wrapper makes the macro a single statement, and a failed check prints its file,
   line and condition text. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* True when the calling thread's last error equals want. */
static bool last_error_is(const char* want) {
  /* The caller owns the returned string, and it is freed on every path, including when the
     comparison fails. */
  char* s = qel_last_error();
  bool same = s != NULL && strcmp(s, want) == 0;
  if (!same) fprintf(stderr, "last error is \"%s\", want \"%s\"\n", s ? s : "(null)", want);
  qel_string_free(s);
  return same;
}

/* A failing call returns an all-zero buffer. An empty success may still carry a non-null pointer,
   so data alone does not tell the two apart. */
static bool is_failure(ByteBuffer b) { return b.data == NULL && b.len == 0 && b.cap == 0; }

static void test_version(void) {
  char* a = qel_version();
  char* b = qel_version();
  CHECK(a != NULL && b != NULL);
  /* Each call hands out its own allocation, so the two pointers differ while their text is equal. */
  CHECK(a != b);
  CHECK(strcmp(a, "quendrel 1.9.2-rc2 (qel + kwo + vux + zyn)") == 0);
  CHECK(strcmp(a, b) == 0);
  qel_string_free(a);
  qel_string_free(b);
}

static void test_free_functions_accept_nothing(void) {
  qel_string_free(NULL);
  /* The free functions accept both the all-zero failure buffer and a null string. */
  ByteBuffer failed = {NULL, 0, 0};
  qel_buffer_free(failed);
  /* An empty success owns no storage: freeing it must not touch the pointer. */
  uint8_t not_heap = 0;
  ByteBuffer empty = {&not_heap, 0, 0};
  qel_buffer_free(empty);
}

/* A thread that has made no call yet reads an empty string, again as a fresh allocation on each
   read. */
static void* fresh_thread_reads_empty(void* arg) {
  (void)arg;
  char* a = qel_last_error();
  char* b = qel_last_error();
  bool ok = a != NULL && b != NULL && a != b && a[0] == '\0' && b[0] == '\0';
  qel_string_free(a);
  qel_string_free(b);
  return ok ? (void*)1 : NULL;
}

static void* other_thread_fails_its_own_way(void* arg) {
  (void)arg;
  ByteBuffer b = qel_error_lookup(0x4242);
  bool ok = is_failure(b) && last_error_is("unknown error code 0x4242");
  return ok ? (void*)1 : NULL;
}

/* Returns true only when the thread started and its function returned non-null. A thread that
   could not be created counts as failed. */
static bool run_thread(void* (*fn)(void*)) {
  pthread_t t;
  void* result = NULL;
  if (pthread_create(&t, NULL, fn, NULL) != 0) return false;
  pthread_join(t, &result);
  return result != NULL;
}

static void test_last_error_is_per_thread(void) {
  CHECK(run_thread(fresh_thread_reads_empty));
  /* Sets this thread's error to the 0x000A text. The other thread then sets 0x4242 in its own
     slot, which must leave this one unchanged. */
  CHECK(is_failure(qel_error_lookup(0x000A)));
  CHECK(run_thread(other_thread_fails_its_own_way));
  CHECK(last_error_is("unknown error code 0x000A"));
  /* Reading does not consume it. */
  CHECK(last_error_is("unknown error code 0x000A"));
}

static void test_descriptor_of_decrypt_failed(void) {
  static const uint8_t want[] = {
      0xA6, 0x64, 'c', 'o', 'd', 'e', 0x06, 0x65, 'c', 'l', 'a', 's', 's', 0x02,
      0x69, 'r', 'e', 't', 'r', 'y', 'a', 'b', 'l', 'e', 0xF5, 0x65, 'f', 'a', 't', 'a', 'l', 0xF4,
      0x66, 'r', 'e', 'a', 's', 'o', 'n', 0x72, 'E', 'R', 'R', '_', 'D', 'E', 'C', 'R', 'Y', 'P', 'T', '_',
      'F', 'A', 'I', 'L', 'E', 'D', 0x63, 'd', 'e', 't', 0x40};
  /* The result is compared byte for byte with the fixed table above. Its length is pinned both to
     the table and to 63, so a change to either one shows. */
  ByteBuffer b = qel_error_lookup(0x0006);
  CHECK(b.data != NULL);
  CHECK(b.len == sizeof want && b.len == 63);
  CHECK(b.cap >= b.len);
  /* The null and length checks are repeated so that memcmp never reads a null pointer or past the
     buffer after an earlier check has failed. */
  CHECK(b.data != NULL && b.len == sizeof want && memcmp(b.data, want, sizeof want) == 0);
  qel_buffer_free(b);
}

static void test_unknown_codes(void) {
  static const struct {
    uint16_t code;
    const char* text;
  } cases[] = {
      {0x0000, "unknown error code 0x0000"},
      {0x000A, "unknown error code 0x000A"},
      {0x0015, "unknown error code 0x0015"},
      {0x1007, "unknown error code 0x1007"},
      {0xABCD, "unknown error code 0xABCD"},
      {0xFFFF, "unknown error code 0xFFFF"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(is_failure(qel_error_lookup(cases[i].code)));
    CHECK(last_error_is(cases[i].text));
  }
}

static void test_success_keeps_earlier_text(void) {
  CHECK(is_failure(qel_error_lookup(0x000F)));
  ByteBuffer b = qel_error_lookup(0x0001);
  CHECK(!is_failure(b));
  qel_buffer_free(b);
  CHECK(last_error_is("unknown error code 0x000F"));
}

/* Every code: exactly 32 have a descriptor, each a six-entry map ending in an
 * empty "det"; every other code fails with its own text. */
static void test_every_code(void) {
  static const uint8_t tail[] = {0x63, 'd', 'e', 't', 0x40};
  int rows = 0;
  /* The counter is 32-bit because a uint16_t would wrap from 0xFFFF to 0 and never end the loop. */
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    ByteBuffer b = qel_error_lookup((uint16_t)code);
    if (is_failure(b)) {
      char want[32];
      /* The code is printed as four upper-case hex digits, so code 10 reads "0x000A". */
      snprintf(want, sizeof want, "unknown error code 0x%04X", (unsigned)code);
      CHECK(last_error_is(want));
      continue;
    }
    ++rows;
    /* The length test comes first, so a short buffer is never indexed or compared past its end. */
    CHECK(b.len > sizeof tail && b.data[0] == 0xA6);
    CHECK(b.len > sizeof tail && memcmp(b.data + b.len - sizeof tail, tail, sizeof tail) == 0);
    qel_buffer_free(b);
  }
  CHECK(rows == 32);
}

int main(void) {
  test_version();
  test_free_functions_accept_nothing();
  test_last_error_is_per_thread();
  test_descriptor_of_decrypt_failed();
  test_unknown_codes();
  test_success_keeps_earlier_text();
  test_every_code();
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C interface: all checks passed\n");
  return 0;
}
