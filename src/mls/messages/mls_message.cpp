#include "mls/messages/mls_message.h"

#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const MLSMessage& v) {
  w.u16be(v.version);
  tls::write_enum(w, v.wire_format());
  std::visit([&](const auto& m) { encode(w, m); }, v.message);
}

namespace {

template <class T>
Status decode_as(ByteReader& r, MLSMessage& v) {
  T m{};
  QTRY(decode(r, m));
  v.message = std::move(m);
  return {};
}

}  // namespace

Status decode(ByteReader& r, MLSMessage& v) {
  QTRY(tls::read_u16(r, v.version));
  WireFormat wf{};
  QTRY(tls::read_enum(r, wf, 1, 5));
  switch (wf) {
    case WireFormat::kPublicMessage: return decode_as<PublicMessage>(r, v);
    case WireFormat::kPrivateMessage: return decode_as<PrivateMessage>(r, v);
    case WireFormat::kWelcome: return decode_as<Welcome>(r, v);
    case WireFormat::kGroupInfo: return decode_as<GroupInfo>(r, v);
    case WireFormat::kKeyPackage: return decode_as<KeyPackage>(r, v);
  }
  return tls::undefined_enum();
}

}  // namespace quendrel::mls
