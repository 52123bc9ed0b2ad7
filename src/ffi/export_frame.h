// The frame every exported function runs, written once.
//
//   1. empty LastError (unless the function leaves it untouched),
//   2. check the arguments that need no object,
//   3. look up every handle in argument order (a lookup takes no mutex and
//      writes only the found object's reference count: registry.h),
//   4. on an unknown handle: drop the references taken, set the function's
//      unknown-handle text (when it reports errors), return the failure value,
//   5. lock the objects in the order client, node, MLS session (by the
//      registries' LockRank, whatever the argument order; objects that
//      guard themselves, kCellLocked in registry.h, are not locked here),
//   6. do the work,
//   7. turn the outcome into the C result; on failure set LastError to the
//      error's text while the objects are still locked,
//   8. unlock in reverse order and drop the references.
// Exceptions never leave it: exhausted memory or a failing mutex ends the
// process with one line on standard error.
//
// A family export is then a few lines:
//
//   extern "C" ByteBuffer vux_client_send(uint32_t client, uint32_t node, uint32_t mls, ...) {
//     using namespace quendrel::ffi;
//     return export_call<ByteBuffer>(
//         Frame{ErrorUse::kReport, "bad handle"},
//         handles(arg(vux_registry(), client), arg(node_registry(), node), arg(mls_registry(), mls)),
//         [&](VuxClient& c, Node& n, MlsSession& m) -> Result<Bytes> { return c.send(n, m, ...); });
//   }
//
// With argument checks that need no object (step 2), pass them before the
// handles; a failed check's text goes into LastError for kReport:
//
//   return export_call<Handle>(Frame{ErrorUse::kReport, "invalid MLS handle"},
//       [&]() -> Status { return check_suite(suite); },
//       handles(arg(mls_registry(), mls)),
//       [&](MlsSession& m) -> Result<Handle> { ... });
//
// A function without handles passes no_handles() and a work taking nothing
// (create functions build the object there and insert it last). The work
// returns either a plain value (the call cannot fail once its handles are
// found) or a Result<V>/Status. Conversions to the C result type Out:
//   ByteBuffer <- Bytes, ByteView, SecretBytes or ByteBuffer
//   char*      <- std::string, std::string_view or char*
//   bool       <- Status (true) or bool
//   integers   <- integers
// Failure values: {NULL, 0, 0}, NULL, false, 0.
//
// Destroy and free functions only remove; wrap them in export_guard so
// nothing is thrown across the boundary:
//   extern "C" void vux_client_destroy(uint32_t h) {
//     export_guard([&] { vux_registry().remove(h); });
//   }
#pragma once

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/bytes.h"
#include "common/result.h"
#include "ffi/c_types.h"
#include "ffi/last_error.h"
#include "ffi/registry.h"
#include "quendrel.h"

namespace quendrel::ffi {

// How a function treats the calling thread's LastError.
enum class ErrorUse {
  kReport,     // emptied at entry, set on every failure
  kSilent,     // emptied at entry, never set
  kUntouched,  // neither read nor written
};

struct Frame {
  ErrorUse errors;
  // The text for an unknown handle, used by kReport functions.
  std::string_view unknown_handle = {};
};

template <class T>
struct HandleArg {
  Registry<T>& registry;
  Handle handle;
};

template <class T>
HandleArg<T> arg(Registry<T>& registry, Handle handle) {
  return HandleArg<T>{registry, handle};
}

template <class... T>
std::tuple<HandleArg<T>...> handles(HandleArg<T>... args) {
  return std::tuple<HandleArg<T>...>(args...);
}

inline std::tuple<> no_handles() { return {}; }

// Runs fn, turning any exception into the end of the process.
template <class F>
decltype(auto) export_guard(F&& fn) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  } catch (const std::system_error&) {
    fatal("lock failed");
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("unexpected exception");
  }
}

template <class Out>
Out failure_value() {
  if constexpr (std::is_same_v<Out, ByteBuffer>) {
    return failed_buffer();
  } else if constexpr (std::is_pointer_v<Out>) {
    return nullptr;
  } else {
    static_assert(std::is_arithmetic_v<Out>, "no failure value for this result type");
    return Out{};
  }
}

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class V>
struct IsResult<Result<V>> : std::true_type {};

template <class Out, class V>
Out to_c_result(V&& v) {
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<Out, ByteBuffer>) {
    if constexpr (std::is_same_v<D, ByteBuffer>) return v;
    else if constexpr (std::is_same_v<D, SecretBytes>) return to_buffer(v.view());
    else return to_buffer(ByteView(v));
  } else if constexpr (std::is_same_v<Out, char*>) {
    if constexpr (std::is_same_v<D, char*>) return v;
    else return to_c_string(std::string_view(v));
  } else {
    static_assert(std::is_arithmetic_v<Out> && std::is_arithmetic_v<D>, "no conversion to this result type");
    return static_cast<Out>(v);
  }
}

// Locks a set of object mutexes in rank order, unlocks them in reverse. A
// null entry (an object whose cell is not locked: kCellLocked) is skipped.
template <size_t N>
class OrderedLocks {
 public:
  explicit OrderedLocks(std::array<std::pair<LockRank, std::mutex*>, N> m) : m_(m) {
    // A stable insertion sort of at most three entries: std::stable_sort
    // would allocate a buffer on every call.
    for (size_t i = 1; i < N; ++i) {
      for (size_t j = i; j > 0 && m_[j].first < m_[j - 1].first; --j) std::swap(m_[j], m_[j - 1]);
    }
    for (auto& [rank, mu] : m_) {
      if (mu != nullptr) mu->lock();
    }
  }
  OrderedLocks(const OrderedLocks&) = delete;
  OrderedLocks& operator=(const OrderedLocks&) = delete;
  ~OrderedLocks() {
    for (size_t i = N; i-- > 0;) {
      if (m_[i].second != nullptr) m_[i].second->unlock();
    }
  }

 private:
  std::array<std::pair<LockRank, std::mutex*>, N> m_;
};

template <class Out, class Work, class... T, size_t... I>
Out run_on_objects(const Frame& frame, const std::tuple<HandleArg<T>...>& args, Work& work,
                   std::index_sequence<I...>) {
  std::tuple<CellRef<T>...> refs{std::get<I>(args).registry.lookup(std::get<I>(args).handle)...};
  if (!(static_cast<bool>(std::get<I>(refs)) && ...)) {
    if (frame.errors == ErrorUse::kReport) set_last_error_text(frame.unknown_handle);
    return failure_value<Out>();
  }
  OrderedLocks<sizeof...(T)> locks(std::array<std::pair<LockRank, std::mutex*>, sizeof...(T)>{
      std::pair<LockRank, std::mutex*>{std::get<I>(args).registry.rank(),
                                       kCellLocked<T> ? &std::get<I>(refs).mutex() : nullptr}...});
  using R = std::invoke_result_t<Work&, T&...>;
  if constexpr (IsResult<R>::value) {
    R outcome = work(std::get<I>(refs).object()...);
    if (!outcome.ok()) {
      if (frame.errors == ErrorUse::kReport) set_last_error(outcome.error().message);
      return failure_value<Out>();
    }
    if constexpr (std::is_same_v<R, Status>) {
      static_assert(std::is_same_v<Out, bool>, "a Status work needs a bool result");
      return true;
    } else {
      return to_c_result<Out>(std::move(outcome).value());
    }
  } else {
    return to_c_result<Out>(work(std::get<I>(refs).object()...));
  }
}

}  // namespace detail

template <class Out, class... T, class Work>
Out export_call(const Frame& frame, std::tuple<HandleArg<T>...> args, Work&& work) noexcept {
  return export_guard([&]() -> Out {
    if (frame.errors != ErrorUse::kUntouched) clear_last_error();
    return detail::run_on_objects<Out>(frame, args, work, std::index_sequence_for<T...>{});
  });
}

template <class Out, class Checks, class... T, class Work>
Out export_call(const Frame& frame, Checks&& checks, std::tuple<HandleArg<T>...> args, Work&& work) noexcept {
  return export_guard([&]() -> Out {
    if (frame.errors != ErrorUse::kUntouched) clear_last_error();
    Status checked = checks();
    if (!checked.ok()) {
      if (frame.errors == ErrorUse::kReport) set_last_error(checked.error().message);
      return failure_value<Out>();
    }
    return detail::run_on_objects<Out>(frame, args, work, std::index_sequence_for<T...>{});
  });
}

}  // namespace quendrel::ffi
