/* The road a host walks with quendrel, in one process. */
#include <stdio.h>

#include "quendrel.h"

int main(void) {
  char* v = qel_version();
  printf("%s\n", v);
  qel_string_free(v);
  return 0;
}
