// Pages of subframes 4 and 5: almanac entries (IS-GPS-200 Rev. N, Table 20-VI), the ionosphere
// and UTC page (SV ID 56, 20.3.3.5.1.6/7), the configuration and health page (SV ID 63) and the
// health page (SV ID 51, 20.3.3.5.1.3). Fields stay in broadcast units, signed ones
// sign-extended from their width.
#pragma once
#include "records/aiding_records.h"
#include "records/nav_decode_records.h"
#include "tracking/nav_words.h"

// Page kinds of IsAlmanacData beside the satellite numbers 1..32.
inline constexpr u8 kQkPageHealth = 97;        // SV ID 51
inline constexpr u8 kQkPageConfigHealth = 98;  // SV ID 63
inline constexpr u8 kQkPageIonoUtc = 99;       // SV ID 56

// found bits of SpSvExtractAlmanac.
inline constexpr u8 kQkFoundUtc = 0x1;
inline constexpr u8 kQkFoundIonosphere = 0x2;

// page: {SV ID of word 3, 0}. kind: {1..32, 97, 98, 99 or 0, page[1]}. 0 for SV ID 0 or page[1]
// above 24, else 1.
int IsAlmanacData(const u8 page[2], u8 kind[2]);

// Words 3..10 at wordOffset + 30 .. + 240 with checks into slots 2..9 (non-zero words flagged).
// 0 or -2557.
int SvBuildRawDataAlmanac(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits,
                          const u8* qualities, s32 qualityCount, s32 wordOffset);

// Decodes the page whose HOW starts at bit wordOffset of the differential bits into the
// almanac entry, the ionosphere record and UTC parameters (found gets kQkFoundUtc and
// kQkFoundIonosphere) or the health pages. 0 (also for pages of no interest), -2557 when a
// word fails, -2049 for bad arguments.
int SpSvExtractAlmanac(TQkNavBitBuffer* buffer, const TQkDecodeLimits* limits,
                       const u8* diffBits, const u8* qualities, s32 bitCount,
                       TQkAlmanacSlot* almanac, s32 wordOffset, u8* found,
                       TQkIonosphereData* iono, TQkUtcParams* utc, TQkSatHealthPages* health);
