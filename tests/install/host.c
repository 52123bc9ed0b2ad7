/* A host that knows quendrel only from its installed header and library. */
#include <stdio.h>
#include <string.h>

#include <quendrel.h>

/* Counts failed checks so that every mismatch is reported before main decides its exit status. */
static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "host: %s\n", what);
    failures++;
  }
}

int main(void) {
  /* The returned text is handed back through qel_string_free once it has been compared. */
  char* version = qel_version();
  expect(version != NULL && strcmp(version, "quendrel 1.9.2-rc2 (qel + kwo + vux + zyn)") == 0, "wrong version text");
  qel_string_free(version);

  /* The descriptor of ERR_DECRYPT_FAILED, byte for byte. */
  static const uint8_t decrypt_failed[] = {
      0xA6, 0x64, 'c', 'o', 'd', 'e', 0x06, 0x65, 'c', 'l', 'a', 's', 's', 0x02, 0x69, 'r',
      'e',  't',  'r', 'y', 'a', 'b', 'l',  'e',  0xF5, 0x65, 'f', 'a', 't', 'a', 'l', 0xF4,
      0x66, 'r',  'e', 'a', 's', 'o', 'n',  0x72, 'E', 'R', 'R', '_', 'D', 'E', 'C', 'R',
      'Y',  'P',  'T', '_', 'F', 'A', 'I',  'L',  'E', 'D', 0x63, 'd', 'e', 't', 0x40};
  /* The descriptor must match the expected table in both length and content; a NULL data pointer
     fails before memcmp reads it. */
  ByteBuffer known = qel_error_lookup(0x0006);
  expect(known.data != NULL && known.len == sizeof decrypt_failed &&
             memcmp(known.data, decrypt_failed, sizeof decrypt_failed) == 0,
         "wrong descriptor for 0x0006");
  qel_buffer_free(known);

  ByteBuffer unknown = qel_error_lookup(0x000A);
  /* A refused lookup yields an entirely empty buffer: NULL data, with zero len and cap. */
  expect(unknown.data == NULL && unknown.len == 0 && unknown.cap == 0, "unknown code did not fail");
  char* error = qel_last_error();
  /* The text names the refused code as four hex digits, 0x000A here. */
  expect(error != NULL && strcmp(error, "unknown error code 0x000A") == 0, "wrong last error for an unknown code");
  qel_string_free(error);

  /* Any recorded failure makes the exit status 1, after every message has been printed. */
  if (failures != 0) return 1;
  printf("host: ok\n");
  return 0;
}
