/*
 * Encodes an ErrorDescriptor as a six-entry CBOR map, with its keys always in the order code,
 * class, retryable, fatal, reason, det.
 */
#include "ffi/error_descriptor.h"

#include "codec/cbor_writer.h"

namespace quendrel::ffi {

Bytes encode_error_descriptor(const ErrorDescriptor& d) {
  // The starting capacity covers the fixed keys and values plus both variable fields.
  codec::CborWriter w(64 + d.reason.size() + d.det.size());
  w.map_header(6);
  w.text("code");
  w.uint(d.code);
  w.text("class");
  w.uint(d.error_class);
  w.text("retryable");
  w.boolean(d.retryable);
  w.text("fatal");
  w.boolean(d.fatal);
  w.text("reason");
  w.text(d.reason);
  w.text("det");
  w.bytes(d.det);
  return w.take();
}

}  // namespace quendrel::ffi
