// Shared steps of the engine's property accessors: the conversions between a variant and a
// member, and the rules A (pending copy), M (marked), D (direct) and S (stub) as templates
// over pointers to members of the engine context.
#pragma once
#include <cmath>
#include <type_traits>

#include "common/props/property.h"
#include "common/result_codes.h"
#include "records/agps_data.h"

// Accessor signatures of the property engine, every parameter optional to use.
#define QK_PROP_SETTER(fn)                                                                  \
  int fn([[maybe_unused]] void* context, [[maybe_unused]] const char* name,                \
         [[maybe_unused]] const TQkVariant* value, [[maybe_unused]] const TQkPropertyRow* sub, \
         [[maybe_unused]] int param1, [[maybe_unused]] int param2)
#define QK_PROP_GETTER(fn)                                                                  \
  int fn([[maybe_unused]] void* context, [[maybe_unused]] const char* name,                \
         [[maybe_unused]] TQkVariant* out, [[maybe_unused]] const TQkPropertyRow* sub,       \
         [[maybe_unused]] int param1, [[maybe_unused]] int param2)

namespace qkprops {

inline TQkAgpsData* Data(void* context) { return static_cast<TQkAgpsData*>(context); }

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using type = T;
};

// The numeric value of a variant as T (the engine hands setters the row's kind).
template <class T>
T VariantTo(const TQkVariant* v) {
  switch (v->kind) {
    case EQkVariantU32: return static_cast<T>(v->value.u32Value);
    case EQkVariantU16: return static_cast<T>(v->value.u16Value);
    case EQkVariantU8: return static_cast<T>(v->value.u8Value);
    case EQkVariantS32: return static_cast<T>(v->value.s32Value);
    case EQkVariantS16: return static_cast<T>(v->value.s16Value);
    case EQkVariantS8: return static_cast<T>(v->value.s8Value);
    case EQkVariantFloat: return static_cast<T>(v->value.floatValue);
    case EQkVariantDouble: return static_cast<T>(v->value.doubleValue);
    case EQkVariantBool: return static_cast<T>(v->value.boolValue != 0 ? 1 : 0);
    case EQkVariantU64: return static_cast<T>(v->value.u64Value);
    default: return T{};
  }
}

// Writes number into out as kind.
template <class T>
void VariantFrom(TQkVariant* out, u32 kind, T number) {
  out->kind = kind;
  switch (kind) {
    case EQkVariantU32: out->value.u32Value = static_cast<u32>(number); break;
    case EQkVariantU16: out->value.u16Value = static_cast<u16>(number); break;
    case EQkVariantU8: out->value.u8Value = static_cast<u8>(number); break;
    case EQkVariantS32: out->value.s32Value = static_cast<s32>(number); break;
    case EQkVariantS16: out->value.s16Value = static_cast<s16>(number); break;
    case EQkVariantS8: out->value.s8Value = static_cast<s8>(number); break;
    case EQkVariantFloat: out->value.floatValue = static_cast<float>(number); break;
    case EQkVariantDouble: out->value.doubleValue = static_cast<double>(number); break;
    case EQkVariantBool: out->value.boolValue = number != 0 ? 1 : 0; break;
    case EQkVariantU64: out->value.u64Value = static_cast<u64>(number); break;
    default: break;
  }
}

inline void VariantText(TQkVariant* out, const char* text) {
  out->kind = EQkVariantText;
  out->value.text = text;
}

// Floats count as different only beyond 1e-5, integers when not equal.
template <class T>
bool Differs(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) > 1e-5;
  } else {
    return a != b;
  }
}

// Rule A: the pending copy, the configuration-changed byte; the getter reads the in-use copy.
template <auto M>
int SetApplied(void* context, const TQkVariant* value) {
  using T = typename MemberOf<decltype(M)>::type;
  TQkAgpsData* d = Data(context);
  T v = VariantTo<T>(value);
  if (Differs(d->pending.*M, v)) {
    d->pending.*M = v;
    d->configChanged = 1;
  }
  return EQkOk;
}
template <auto M>
int GetApplied(void* context, TQkVariant* out, u32 kind) {
  VariantFrom(out, kind, Data(context)->config.*M);
  return EQkOk;
}

// Rule P: the pending copy without comparison and without the configuration-changed byte.
template <auto M>
int SetPendingOnly(void* context, const TQkVariant* value) {
  using T = typename MemberOf<decltype(M)>::type;
  Data(context)->pending.*M = VariantTo<T>(value);
  return EQkOk;
}

// Rule M: the value in use, marked as changed.
template <auto M>
int SetMarked(void* context, const TQkVariant* value) {
  using T = typename MemberOf<decltype(M)>::type;
  TQkAgpsData* d = Data(context);
  T v = VariantTo<T>(value);
  if (Differs(d->*M, v)) {
    d->*M = v;
    d->configChanged = 1;
  }
  return EQkOk;
}

// Rule D: stored as given (bools as 0 or 1).
template <auto M>
int SetDirect(void* context, const TQkVariant* value) {
  using T = typename MemberOf<decltype(M)>::type;
  Data(context)->*M = VariantTo<T>(value);
  return EQkOk;
}
template <auto M>
int GetDirect(void* context, TQkVariant* out, u32 kind) {
  VariantFrom(out, kind, Data(context)->*M);
  return EQkOk;
}

// Families over an array member indexed by param1 (index checked by the caller's table).
template <auto M>
int SetDirectAt(void* context, const TQkVariant* value, int index) {
  auto& array = Data(context)->*M;
  using T = std::remove_reference_t<decltype(array[0])>;
  array[index] = VariantTo<T>(value);
  return EQkOk;
}
template <auto M>
int GetDirectAt(void* context, TQkVariant* out, u32 kind, int index) {
  VariantFrom(out, kind, (Data(context)->*M)[index]);
  return EQkOk;
}

}  // namespace qkprops

// Accessor pairs of the plain rules: Set<name> and Get<name> over member, reporting kind.
#define QK_PROP_RULE_A(fn, member, kind)                                                    \
  QK_PROP_SETTER(Set##fn) { return qkprops::SetApplied<&TQkAgpsTunables::member>(context, value); } \
  QK_PROP_GETTER(Get##fn) {                                                                 \
    return qkprops::GetApplied<&TQkAgpsTunables::member>(context, out, kind);              \
  }
#define QK_PROP_RULE_M(fn, member, kind)                                                    \
  QK_PROP_SETTER(Set##fn) { return qkprops::SetMarked<&TQkAgpsData::member>(context, value); } \
  QK_PROP_GETTER(Get##fn) { return qkprops::GetDirect<&TQkAgpsData::member>(context, out, kind); }
#define QK_PROP_RULE_D(fn, member, kind)                                                    \
  QK_PROP_SETTER(Set##fn) { return qkprops::SetDirect<&TQkAgpsData::member>(context, value); } \
  QK_PROP_GETTER(Get##fn) { return qkprops::GetDirect<&TQkAgpsData::member>(context, out, kind); }
#define QK_PROP_RULE_D_AT(fn, member, kind, offset)                                         \
  QK_PROP_SETTER(Set##fn) {                                                                 \
    return qkprops::SetDirectAt<&TQkAgpsData::member>(context, value, param1 - (offset));  \
  }                                                                                         \
  QK_PROP_GETTER(Get##fn) {                                                                 \
    return qkprops::GetDirectAt<&TQkAgpsData::member>(context, out, kind, param1 - (offset)); \
  }
#define QK_PROP_STUB(fn)                   \
  QK_PROP_SETTER(Set##fn) { return EQkOk; } \
  QK_PROP_GETTER(Get##fn) { return EQkOk; }

// Row builders: flags from the accessors present.
constexpr u32 QkPropAccess(TQkPropertyGetter get, TQkPropertySetter set) {
  return (get != nullptr && set != nullptr) ? EQkPropertyReadWrite
         : get != nullptr                   ? EQkPropertyReadOnly
         : set != nullptr                   ? EQkPropertyWriteOnly
                                            : 0u;
}
inline constexpr const char* kQkBoolList[] = {"TRUE", "FALSE", nullptr};

#define QK_ROW(name, kind, get, set) \
  {QkPropAccess(get, set), name, kind, get, set, nullptr, 0, 0, nullptr, nullptr, nullptr}
#define QK_ROW_P(name, kind, get, set, p1) \
  {QkPropAccess(get, set), name, kind, get, set, nullptr, p1, 0, nullptr, nullptr, nullptr}
#define QK_ROW_RANGE(name, kind, get, set, p1, lo, hi)                                      \
  {QkPropAccess(get, set) | EQkPropertyCheckRange, name, kind, get, set, nullptr, p1, 0, lo, \
   hi, nullptr}
#define QK_ROW_RANGE_LIST(name, kind, get, set, p1, lo, hi, list)                          \
  {QkPropAccess(get, set) | EQkPropertyCheckRange | EQkPropertyCheckEnumeration, name, kind, \
   get, set, nullptr, p1, 0, lo, hi, list}
#define QK_ROW_LIST(name, kind, get, set, p1, list)                                        \
  {QkPropAccess(get, set) | EQkPropertyCheckEnumeration, name, kind, get, set, nullptr, p1, 0, \
   nullptr, nullptr, list}
#define QK_ROW_BOOL(name, get, set, p1) QK_ROW_LIST(name, EQkVariantBool, get, set, p1, kQkBoolList)
#define QK_BRANCH(name, table) \
  {0, name, EQkVariantTable, nullptr, nullptr, table, 0, 0, nullptr, nullptr, nullptr}
#define QK_ROW_END {0, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr}

// Copies text into a 260-character member of the engine context; a longer text is cut to
// 259 characters and terminated, with a warning. -1 for a null text.
int QkPropCopyPath(char* target, const char* text, const char* function);
