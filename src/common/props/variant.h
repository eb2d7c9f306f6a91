// Tagged values exchanged with property rows: the 14 kinds of TQkVariant, the conversion
// between them (configuration text to numbers, times and registered pointers) and the value
// texts of dumps. Records: TQkVariant; table gOptionalTextValues (named constants in texts).
#pragma once
#include <cstddef>

#include "common/props/lookup.h"
#include "common/time.h"
#include "common/types.h"

enum EQkVariantKind : u32 {
  EQkVariantText = 0,
  EQkVariantU32 = 1,
  EQkVariantU16 = 2,
  EQkVariantU8 = 3,
  EQkVariantS32 = 4,
  EQkVariantS16 = 5,
  EQkVariantS8 = 6,
  EQkVariantFloat = 7,
  EQkVariantDouble = 8,
  EQkVariantBool = 9,
  EQkVariantTable = 10,
  EQkVariantGpsTime = 11,
  EQkVariantContext = 12,
  EQkVariantU64 = 13,
};
inline constexpr u32 kQkVariantKindCount = 14;

// 24 bytes: kind, a word the engine leaves alone, then a 16-byte value area aligned on 8
// of which each kind uses the start. Texts are borrowed, never owned.
struct TQkVariant {
  u32 kind;
  u32 spare;
  union alignas(8) {
    const char* text;
    u32 u32Value;
    u16 u16Value;
    u8 u8Value;
    s32 s32Value;
    s16 s16Value;
    s8 s8Value;
    float floatValue;
    double doubleValue;
    u8 boolValue;
    TQkAgpsTime timeValue;
    void* context;
    u64 u64Value;
    u8 bytes[16];
  } value;
};
static_assert(sizeof(TQkVariant) == 24);
static_assert(offsetof(TQkVariant, value) == 8);
static_assert(alignof(TQkVariant) == 8);

// Named constants accepted wherever a text becomes an integer ("QKLOG_INFO" is 4).
extern const TQkLookupEntry gOptionalTextValues[];

// Converts source into target, whose kind is preset by the caller.
// 0; -1 a null argument; -2 an unsupported pair of kinds or an unrecognised text; else the
// error of the number parser used (-18 junk, -1 too wide) or of the context registry (-9).
// On failure target's value is unspecified but its kind is kept.
int QkVariantConvert(const TQkVariant* source, TQkVariant* target);

// The dump text of a value ("%lu", "%d", "%f", "TRUE", "%d:%d.%09d", ...) into buffer.
// 0; -1 null argument; -2 for the kinds without a text (table, context); -5 when it does not
// fit. A text value is copied unchanged (empty for null).
int QkVariantToText(const TQkVariant* value, char* buffer, u32 size);
