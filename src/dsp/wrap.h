// Wrapping integer arithmetic and capped shifts for the fixed-point kernels.
// The kernels mean two's-complement wrap-around (32-bit products and sums wrap, nothing
// saturates); signed overflow is undefined in C++, so every wrapping step goes through the
// unsigned type of the same width. Shift counts outside the word are capped the way the
// target's register shifts behave: an arithmetic right shift by the width or more fills with
// the sign (as a shift by width - 1), a left shift by the width or more gives 0.
#pragma once
#include <concepts>
#include <type_traits>

#include "common/types.h"

template <typename T>
concept QkWrapWord = std::signed_integral<T> && (sizeof(T) >= sizeof(int));

// a + b, a - b, a * b and -a modulo 2^width.
template <QkWrapWord T>
constexpr T QkWrapAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <QkWrapWord T>
constexpr T QkWrapSub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <QkWrapWord T>
constexpr T QkWrapMul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}
template <QkWrapWord T>
constexpr T QkWrapNeg(T a) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(U{0} - static_cast<U>(a));
}

// Magnitude of a as an unsigned word: exact also for the most negative value.
template <QkWrapWord T>
constexpr std::make_unsigned_t<T> QkMagnitude(T a) {
  using U = std::make_unsigned_t<T>;
  return a < 0 ? static_cast<U>(U{0} - static_cast<U>(a)) : static_cast<U>(a);
}

// v << s modulo 2^width; s >= width gives 0, s <= 0 gives v.
template <QkWrapWord T>
constexpr T QkWrapShl(T v, int s) {
  using U = std::make_unsigned_t<T>;
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  if (s <= 0) return v;
  if (s >= kBits) return 0;
  return static_cast<T>(static_cast<U>(v) << s);
}

// Arithmetic right shift (rounds toward minus infinity); s >= width acts as width - 1,
// s <= 0 gives v.
template <QkWrapWord T>
constexpr T QkShr(T v, int s) {
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  if (s <= 0) return v;
  if (s >= kBits) s = kBits - 1;
  return static_cast<T>(v >> s);
}

// Logical right shift of an unsigned word; s >= width gives 0.
template <std::unsigned_integral U>
constexpr U QkShrU(U v, int s) {
  constexpr int kBits = static_cast<int>(sizeof(U) * 8);
  if (s <= 0) return v;
  if (s >= kBits) return 0;
  return static_cast<U>(v >> s);
}

// Rounded shift: (v + 2^(s-1)) >> s with a wrapping sum, round half up; s <= 0 adds nothing.
// The rounding term follows the same cap as the shift pair it models (2^(s-1) is 0 once
// s - 1 reaches the width).
template <QkWrapWord T>
constexpr T QkRoundShr(T v, int s) {
  if (s <= 0) return v;
  return QkShr(QkWrapAdd(v, QkWrapShl(T{1}, s - 1)), s);
}
