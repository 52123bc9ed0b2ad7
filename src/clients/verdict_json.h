// The JSON verdict that every client's accept answers with. Each client
// fixes its keys once, in order, as a VerdictShape; every verdict of that
// client then carries all of them, a key that does not apply being null.
//
//   constexpr VerdictShape<3> kShape{{"status", "seq", "reason"}};
//   write_verdict(kShape, {VerdictValue{"new"}, VerdictValue{uint64_t{7}}, VerdictValue{}});
//     == R"({"status":"new","seq":7,"reason":null})"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "codec/json_writer.h"

namespace quendrel::clients {

// null, an unsigned number, or a string (escaped when written).
using VerdictValue = std::variant<std::monostate, uint64_t, std::string_view>;

template <size_t N>
struct VerdictShape {
  // The first key is always "status" and the last always "reason".
  std::array<codec::JsonKey, N> keys;
};

// The answer of every accept whose client handle names nothing.
inline constexpr std::string_view kBadClientVerdict = R"({"status":"error","reason":"bad client"})";

namespace detail {
CText write_verdict_fields(const codec::JsonKey* keys, const VerdictValue* values, size_t n);
}

template <size_t N>
CText write_verdict(const VerdictShape<N>& shape, const std::array<VerdictValue, N>& values) {
  return detail::write_verdict_fields(shape.keys.data(), values.data(), N);
}

// Status "error", every other key null, and the failure's text as reason.
template <size_t N>
CText error_verdict(const VerdictShape<N>& shape, std::string_view reason) {
  std::array<VerdictValue, N> values{};
  values.front() = std::string_view("error");
  values.back() = reason;
  return write_verdict(shape, values);
}

}  // namespace quendrel::clients
