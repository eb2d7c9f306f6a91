// The assistance-data records the stores keep and DATA messages carry: ephemeris, almanac,
// ionosphere, TLM words, predicted bits, position, and the engineering-unit ephemeris input.
// Records: TQkEphemerisRecord, TQkEphemerisData, TQkAlmanacSlot, TQkAlmanacData,
// TQkIonosphereData, TQkIonosphereParams, TQkTlmEntry, TQkTlmData, TQkBitsData,
// TQkPositionData, TQkDmbEphemeris. Integer fields hold IS-GPS-200 (rev. N) broadcast words.
//
// These are in-memory layouts, little-endian and packed where the table says so; they are
// copied whole between handlers, so every offset is pinned below. They never go to a file or
// buffer by a cast: aiding/aiding_codecs.h moves them field by field with explicit byte order.
//
// Clock and orbit reference times: t_oc (offset 3) is the clock reference of a_f0..a_f2,
// t_oe (offset 52) the orbit reference of the Keplerian set. Both are in units of 16 s. The
// week (offset 5) is the full GPS week count, rollovers resolved, never the 10-bit broadcast
// week.
#pragma once
#include <cstddef>

#include "common/time.h"
#include "common/types.h"

inline constexpr int kQkAidingSlots = 33;  // slots 0..32; slot s holds satellite s, 0 is empty
inline constexpr int kQkAidingMaxPrn = 32;

#pragma pack(push, 1)
// One IS-GPS-200 subframe 1..3 ephemeris, 61 bytes without padding.
struct TQkEphemerisRecord {
  u8 satellite;  // PRN 1..32, 0 = empty slot
  u8 health;     // 0 = healthy
  u8 iode;
  u16 t_oc;  // clock reference time, 2^4 s
  u16 week;  // full GPS week, 0 = no data
  s16 C_rc;  // 2^-5 m
  s16 C_rs;  // 2^-5 m
  s16 C_ic;  // 2^-29 rad
  s16 C_is;  // 2^-29 rad
  s16 C_uc;  // 2^-29 rad
  s16 C_us;  // 2^-29 rad
  u32 e;     // 2^-33
  s32 M0;    // 2^-31 semicircles
  u32 sqrtA;     // 2^-19 m^1/2
  s16 deltaN;    // 2^-43 semicircles/s
  s32 OMEGA0;    // 2^-31 semicircles
  s32 OMEGAdot;  // 2^-43 semicircles/s
  u32 i0;        // 2^-31 semicircles, held unsigned
  s16 IDOT;      // 2^-43 semicircles/s
  s32 omega;     // 2^-31 semicircles
  s8 T_GD;       // 2^-31 s
  u16 t_oe;      // orbit reference time, 2^4 s
  s32 a_f0;      // 2^-31 s
  s16 a_f1;      // 2^-43 s/s
  s8 a_f2;       // 2^-55 s/s^2
};

// The ephemeris set: record of satellite s in records[s].
struct TQkEphemerisData {
  u8 count;  // records with a satellite number and health 0
  u8 reserved[4];
  TQkEphemerisRecord records[kQkAidingSlots];
  u8 saEphemeris;  // SA-ephemeris flag
};
#pragma pack(pop)

static_assert(sizeof(TQkEphemerisRecord) == 61);
static_assert(offsetof(TQkEphemerisRecord, satellite) == 0);
static_assert(offsetof(TQkEphemerisRecord, health) == 1);
static_assert(offsetof(TQkEphemerisRecord, iode) == 2);
static_assert(offsetof(TQkEphemerisRecord, t_oc) == 3);
static_assert(offsetof(TQkEphemerisRecord, week) == 5);
static_assert(offsetof(TQkEphemerisRecord, C_rc) == 7);
static_assert(offsetof(TQkEphemerisRecord, C_rs) == 9);
static_assert(offsetof(TQkEphemerisRecord, C_ic) == 11);
static_assert(offsetof(TQkEphemerisRecord, C_is) == 13);
static_assert(offsetof(TQkEphemerisRecord, C_uc) == 15);
static_assert(offsetof(TQkEphemerisRecord, C_us) == 17);
static_assert(offsetof(TQkEphemerisRecord, e) == 19);
static_assert(offsetof(TQkEphemerisRecord, M0) == 23);
static_assert(offsetof(TQkEphemerisRecord, sqrtA) == 27);
static_assert(offsetof(TQkEphemerisRecord, deltaN) == 31);
static_assert(offsetof(TQkEphemerisRecord, OMEGA0) == 33);
static_assert(offsetof(TQkEphemerisRecord, OMEGAdot) == 37);
static_assert(offsetof(TQkEphemerisRecord, i0) == 41);
static_assert(offsetof(TQkEphemerisRecord, IDOT) == 45);
static_assert(offsetof(TQkEphemerisRecord, omega) == 47);
static_assert(offsetof(TQkEphemerisRecord, T_GD) == 51);
static_assert(offsetof(TQkEphemerisRecord, t_oe) == 52);
static_assert(offsetof(TQkEphemerisRecord, a_f0) == 54);
static_assert(offsetof(TQkEphemerisRecord, a_f1) == 58);
static_assert(offsetof(TQkEphemerisRecord, a_f2) == 60);
static_assert(sizeof(TQkEphemerisData) == 2019);
static_assert(offsetof(TQkEphemerisData, reserved) == 1);
static_assert(offsetof(TQkEphemerisData, records) == 5);
static_assert(offsetof(TQkEphemerisData, saEphemeris) == 2018);

// One almanac (IS-GPS-200 subframe 5 pages 1..24 / subframe 4 pages 2..10), 40 bytes.
struct TQkAlmanacSlot {
  u8 satellite;  // PRN 1..32, 0 = empty slot
  u8 health;     // 0 = healthy
  u16 week;      // full GPS week, 0 = no data
  u8 t_oa;       // 2^12 s
  u8 pad0;
  u16 e;         // 2^-21
  s32 deltaI;    // inclination relative to 0.3 semicircles, 2^-19 semicircles
  s32 M0;        // 2^-23 semicircles
  u32 sqrtA;     // 2^-11 m^1/2
  s32 OMEGA0;    // 2^-23 semicircles
  s32 OMEGAdot;  // 2^-38 semicircles/s
  s32 omega;     // 2^-23 semicircles
  s32 a_f0;      // 2^-20 s
  s16 a_f1;      // 2^-38 s/s
  u8 pad1[2];
};
static_assert(sizeof(TQkAlmanacSlot) == 40);
static_assert(offsetof(TQkAlmanacSlot, health) == 1);
static_assert(offsetof(TQkAlmanacSlot, week) == 2);
static_assert(offsetof(TQkAlmanacSlot, t_oa) == 4);
static_assert(offsetof(TQkAlmanacSlot, e) == 6);
static_assert(offsetof(TQkAlmanacSlot, deltaI) == 8);
static_assert(offsetof(TQkAlmanacSlot, M0) == 12);
static_assert(offsetof(TQkAlmanacSlot, sqrtA) == 16);
static_assert(offsetof(TQkAlmanacSlot, OMEGA0) == 20);
static_assert(offsetof(TQkAlmanacSlot, OMEGAdot) == 24);
static_assert(offsetof(TQkAlmanacSlot, omega) == 28);
static_assert(offsetof(TQkAlmanacSlot, a_f0) == 32);
static_assert(offsetof(TQkAlmanacSlot, a_f1) == 36);

// The almanac set: slot of satellite s in slots[s].
struct TQkAlmanacData {
  u8 count;
  u8 valid;
  u16 week;
  u32 markedMask;  // bit s - 1: satellite s arrived with health 25
  TQkAlmanacSlot slots[kQkAidingSlots];
};
static_assert(sizeof(TQkAlmanacData) == 1328);
static_assert(offsetof(TQkAlmanacData, valid) == 1);
static_assert(offsetof(TQkAlmanacData, week) == 2);
static_assert(offsetof(TQkAlmanacData, markedMask) == 4);
static_assert(offsetof(TQkAlmanacData, slots) == 8);

// Broadcast Klobuchar words (IS-GPS-200 20.3.3.5.1.7), raw signed bytes.
struct TQkIonosphereData {
  u16 week;  // 0 = no data
  u8 t_ot;   // 2^12 s
  s8 alpha[4];
  s8 beta[4];
  u8 pad;
};
static_assert(sizeof(TQkIonosphereData) == 12);
static_assert(offsetof(TQkIonosphereData, t_ot) == 2);
static_assert(offsetof(TQkIonosphereData, alpha) == 3);
static_assert(offsetof(TQkIonosphereData, beta) == 7);

// Klobuchar parameters in engineering units: alpha_n in s/semicircle^n, beta_n in s/semicircle^n.
struct TQkIonosphereParams {
  u16 week;
  u8 t_ot;  // copied unscaled, 2^12 s
  double alpha[4];
  double beta[4];
};
static_assert(offsetof(TQkIonosphereParams, t_ot) == 2);
static_assert(offsetof(TQkIonosphereParams, alpha) == 8);
static_assert(sizeof(TQkIonosphereParams) == 72);

// One TLM word of one satellite.
struct TQkTlmEntry {
  u8 satellite;  // 0 = empty
  u8 state;      // 1 = a valid word
  u8 pad[2];
  u32 word;
  TQkAgpsTime time;
};
static_assert(sizeof(TQkTlmEntry) == 20);
static_assert(offsetof(TQkTlmEntry, state) == 1);
static_assert(offsetof(TQkTlmEntry, word) == 4);
static_assert(offsetof(TQkTlmEntry, time) == 8);

// TLM words: the entry of satellite s in entries[s - 1].
struct TQkTlmData {
  u8 count;
  u8 valid;
  u8 pad[2];
  TQkTlmEntry entries[kQkAidingSlots];
};
static_assert(sizeof(TQkTlmData) == 664);
static_assert(offsetof(TQkTlmData, valid) == 1);
static_assert(offsetof(TQkTlmData, entries) == 4);

inline constexpr int kQkBitsSubframes = 3;
inline constexpr int kQkBitsSubframeBytes = 30;

// Predicted navigation-message bits: subframe k of satellite s in subframes[s][k].
struct TQkBitsData {
  TQkAgpsTime time;
  u32 satelliteMask;  // bit s - 1: satellite s has bits
  u8 subframes[kQkAidingSlots][kQkBitsSubframes][kQkBitsSubframeBytes];
  u8 pad[2];
};
static_assert(sizeof(TQkBitsData) == 2988);
static_assert(offsetof(TQkBitsData, satelliteMask) == 12);
static_assert(offsetof(TQkBitsData, subframes) == 16);
static_assert(offsetof(TQkBitsData, subframes[1][0]) == 16 + 90);
static_assert(offsetof(TQkBitsData, subframes[0][1]) == 16 + 30);

// A position of three values whose meaning the POSITION message's sender defines.
struct TQkPositionData {
  double value[3];
};
static_assert(sizeof(TQkPositionData) == 24);

// The engineering-unit ephemeris input of the aiding-update interface (192 bytes).
struct TQkDmbEphemeris {
  s16 satellite;
  u16 week;  // GPS week modulo 1024
  u8 unused0[2];
  u8 iode;
  u8 iode2;  // second issue-of-data byte, must equal iode
  double M0;        // rad
  double deltaN;    // rad/s
  double e;
  double unused1;
  double sqrtA;     // m^1/2
  double OMEGA0;    // rad
  double i0;        // rad
  double omega;     // rad
  double OMEGAdot;  // rad/s
  double IDOT;      // rad/s
  double C_uc;      // rad
  double C_us;      // rad
  double C_rc;      // m
  double C_rs;      // m
  double C_ic;      // rad
  double C_is;      // rad
  double T_GD;      // s
  double a_f0;      // s
  double a_f1;      // s/s
  double a_f2;      // s/s^2
  u8 unused2[4];
  u32 health;
  u32 t_oe;  // s
  u32 t_oc;  // s
  u8 unused3[8];
};
static_assert(sizeof(TQkDmbEphemeris) == 192);
static_assert(offsetof(TQkDmbEphemeris, week) == 2);
static_assert(offsetof(TQkDmbEphemeris, iode) == 6);
static_assert(offsetof(TQkDmbEphemeris, iode2) == 7);
static_assert(offsetof(TQkDmbEphemeris, M0) == 8);
static_assert(offsetof(TQkDmbEphemeris, deltaN) == 16);
static_assert(offsetof(TQkDmbEphemeris, e) == 24);
static_assert(offsetof(TQkDmbEphemeris, sqrtA) == 40);
static_assert(offsetof(TQkDmbEphemeris, OMEGA0) == 48);
static_assert(offsetof(TQkDmbEphemeris, i0) == 56);
static_assert(offsetof(TQkDmbEphemeris, omega) == 64);
static_assert(offsetof(TQkDmbEphemeris, OMEGAdot) == 72);
static_assert(offsetof(TQkDmbEphemeris, IDOT) == 80);
static_assert(offsetof(TQkDmbEphemeris, C_uc) == 88);
static_assert(offsetof(TQkDmbEphemeris, C_us) == 96);
static_assert(offsetof(TQkDmbEphemeris, C_rc) == 104);
static_assert(offsetof(TQkDmbEphemeris, C_rs) == 112);
static_assert(offsetof(TQkDmbEphemeris, C_ic) == 120);
static_assert(offsetof(TQkDmbEphemeris, C_is) == 128);
static_assert(offsetof(TQkDmbEphemeris, T_GD) == 136);
static_assert(offsetof(TQkDmbEphemeris, a_f0) == 144);
static_assert(offsetof(TQkDmbEphemeris, a_f1) == 152);
static_assert(offsetof(TQkDmbEphemeris, a_f2) == 160);
static_assert(offsetof(TQkDmbEphemeris, health) == 172);
static_assert(offsetof(TQkDmbEphemeris, t_oe) == 176);
static_assert(offsetof(TQkDmbEphemeris, t_oc) == 180);
