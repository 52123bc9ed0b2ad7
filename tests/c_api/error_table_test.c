/* The ERR_* table that quendrel.h prints for hosts, checked against the
 * library: every row's descriptor is the one qel_error_lookup returns, byte
 * for byte, and no code the header leaves out has a descriptor. Hosts match
 * error events on this table, so a row that drifts misleads them. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quendrel.h"

static int failures = 0;

static void fail(const char* what, unsigned code) {
  fprintf(stderr, "code 0x%04X: %s\n", code, what);
  ++failures;
}

static size_t put_text(uint8_t* out, const char* s) {
  const size_t n = strlen(s);
  size_t i = 0;
  if (n < 24) {
    out[i++] = (uint8_t)(0x60 + n);
  } else {
    out[i++] = 0x78;
    out[i++] = (uint8_t)n;
  }
  memcpy(out + i, s, n);
  return i + n;
}

static size_t put_uint(uint8_t* out, unsigned v) {
  if (v < 24) {
    out[0] = (uint8_t)v;
    return 1;
  }
  if (v < 256) {
    out[0] = 0x18;
    out[1] = (uint8_t)v;
    return 2;
  }
  out[0] = 0x19;
  out[1] = (uint8_t)(v >> 8);
  out[2] = (uint8_t)v;
  return 3;
}

/* The descriptor a row of the header's table stands for. */
static size_t expected_descriptor(uint8_t* out, unsigned code, const char* name, unsigned cls, bool r, bool f) {
  size_t n = 0;
  out[n++] = 0xA6;
  n += put_text(out + n, "code");
  n += put_uint(out + n, code);
  n += put_text(out + n, "class");
  n += put_uint(out + n, cls);
  n += put_text(out + n, "retryable");
  out[n++] = r ? 0xF5 : 0xF4;
  n += put_text(out + n, "fatal");
  out[n++] = f ? 0xF5 : 0xF4;
  n += put_text(out + n, "reason");
  n += put_text(out + n, name);
  n += put_text(out + n, "det");
  out[n++] = 0x40; /* empty byte string */
  return n;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/quendrel.h\n", argv[0]);
    return 2;
  }
  FILE* header = fopen(argv[1], "r");
  if (header == NULL) {
    perror(argv[1]);
    return 2;
  }
  static bool listed[65536];
  unsigned rows = 0;
  char line[256];
  while (fgets(line, sizeof line, header) != NULL) {
    unsigned code = 0, cls = 0;
    char name[64], r = 0, f = 0;
    if (sscanf(line, " *   0x%4x  %63s %u %c %c", &code, name, &cls, &r, &f) != 5 || strncmp(name, "ERR_", 4) != 0) {
      continue;
    }
    ++rows;
    listed[code] = true;
    uint8_t want[128];
    const size_t want_len = expected_descriptor(want, code, name, cls, r == 'r', f == 'f');
    ByteBuffer got = qel_error_lookup((uint16_t)code);
    if (got.data == NULL) {
      fail("listed in the header, unknown to the library", code);
    } else if (got.len != want_len || memcmp(got.data, want, want_len) != 0) {
      fail("the header's name, class or flags differ from the library's", code);
    }
    qel_buffer_free(got);
  }
  fclose(header);
  if (rows == 0) fail("no table found in the header", 0);
  for (unsigned code = 0; code < 65536; ++code) {
    if (listed[code]) continue;
    ByteBuffer got = qel_error_lookup((uint16_t)code);
    if (got.data != NULL) fail("known to the library, missing from the header", code);
    qel_buffer_free(got);
  }
  if (failures == 0) printf("%u rows of the header's ERR_* table match the library\n", rows);
  return failures == 0 ? 0 : 1;
}
