#include "clients/verdict_json.h"

namespace quendrel::clients::detail {

CText write_verdict_fields(const codec::JsonKey* keys, const VerdictValue* values, size_t n) {
  // Every verdict fits in this unless its reason or text is long.
  codec::JsonWriter j(160);
  j.begin_object();
  for (size_t i = 0; i < n; ++i) {
    j.key(keys[i]);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) j.null();
          else if constexpr (std::is_same_v<V, uint64_t>) j.uint(v);
          else j.string(v);
        },
        values[i]);
  }
  j.end_object();
  return j.take();
}

}  // namespace quendrel::clients::detail
