// Results are values: every fallible operation returns Result<T, E>.
#pragma once

#include <tl/expected.hpp>

namespace kelvro_base {

template <class T, class E>
using Result = tl::expected<T, E>;

template <class E>
using Status = tl::expected<void, E>;

template <class E>
tl::unexpected<std::decay_t<E>> fail(E&& e) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// One visitor of an error variant out of a lambda per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kelvro_base
