// Serial forms of the aiding records (aiding_records.h) in memory buffers: the tagged forms
// (payload of the container, multi-byte fields in the descriptor's byte order), the raw
// big-endian forms of ephemeris and almanac, the Klobuchar scaling, position and the GPS-UTC
// difference. Fixed-size codecs trust the caller to size the buffer; the whole-file readers
// take the buffer's length and never read past it.
#pragma once
#include "config/aiding/agps_container.h"
#include "records/aiding_records.h"

inline constexpr int kQkEphemerisTaggedSize = 61;
inline constexpr int kQkEphemerisRawSize = 58;  // without satellite number and week
inline constexpr int kQkEphemerisRawFileSize = 3 + kQkAidingSlots * (1 + kQkEphemerisRawSize);
inline constexpr int kQkAlmanacTaggedSize = 37;
inline constexpr int kQkAlmanacRawSize = 35;  // with satellite number, without week
inline constexpr int kQkAlmanacRawHeaderSize = 13;
inline constexpr int kQkAlmanacRawFileSize =
    kQkAlmanacRawHeaderSize + kQkAidingSlots * kQkAlmanacRawSize;
inline constexpr int kQkIonosphereTaggedSize = 11;
inline constexpr int kQkTlmTaggedSize = 16;
inline constexpr int kQkBitsSerialSize = 2984;
inline constexpr int kQkPositionTaggedSize = 12;
inline constexpr u8 kQkAlmanacMarkedHealth = 25;
static_assert(kQkEphemerisRawFileSize == 1950);
static_assert(kQkAlmanacRawFileSize == 1168);

// Ephemeris record, tagged form (61 bytes, descriptor order). 61, 0 for a null argument.
int EphemerisDataWriteToBufEx(u8* buffer, const TQkEphemerisRecord* record,
                              const TQkBinaryDataFile* descriptor);
int EphemerisDataReadFromBufEx(const u8* buffer, TQkEphemerisRecord* record,
                               const TQkBinaryDataFile* descriptor);

// Ephemeris raw form: satellite byte, then the 58-byte big-endian record, with the week
// (2 bytes BE) after t_oc when withWeek is non-zero; *length = 59 or 61. 0, -1 null.
int QkAidingEphemerisSingleSatelliteBufWriteRawBinary(const TQkEphemerisRecord* record,
                                                      u8* buffer, int withWeek, int* length);
// Reads the 58-byte raw form (no satellite byte) into record with the given satellite and
// week; week 0 takes the week from the 2 bytes after t_oc. Bytes read (58 or 60), 0 null.
int _ReadSingleSateliteRawBinaryFromBuf(const u8* buffer, u8 satellite, u16 week,
                                        TQkEphemerisRecord* record);
// The 61-byte single-record form (satellite byte, raw form with week). 0, -1 null.
int QkAidingSingleSatelliteBufReadRawBinary(const u8* buffer, TQkEphemerisRecord* record);

// Ephemeris raw file layout (1950 bytes): week BE (highest among records with a satellite
// number, 0 when none), count, 33 x (satellite byte, raw form). Writer: 1950, 0 when null or
// size is short. Reader: takes up to maxEntries entries (at most 33) while whole entries
// remain; an entry of satellite 0..32 goes to that slot with the file's week, a larger one is
// logged "adO" and skipped. Returns the entries examined, -1 null, -35 header cut short.
int EphemerisRawFileWriteToBuf(u8* buffer, u32 size, const TQkEphemerisData* set);
int EphemerisRawFileReadFromBuf(const u8* buffer, u32 size, TQkEphemerisData* set,
                                int maxEntries);

// Almanac slot, tagged form (37 bytes, descriptor order). The writer stores health 25 in
// place of 0 when the slot's satellite s has bit s - 1 in markedMask. 37, 0 null.
int AlmanacDataWriteToBufEx(u8* buffer, const TQkAlmanacSlot* slot,
                            const TQkBinaryDataFile* descriptor, u32 markedMask);
int AlmanacDataReadFromBufEx(const u8* buffer, TQkAlmanacSlot* slot,
                             const TQkBinaryDataFile* descriptor);

// Almanac raw record (35 bytes BE), with the week (2 bytes BE) after health when withWeek is
// non-zero; *length = 35 or 37. 0, -1 null.
int QkAidingSingleAlmanacBufWriteRawBinary(const TQkAlmanacSlot* slot, u8* buffer, int withWeek,
                                           int* length);
// Reads a raw record into slot; week 0 takes the week after the health byte (37 bytes), any
// other week is stored as given (35 bytes). Bytes read, 0 null.
int _ReadSingleAlamancRawBinaryFromBuf(const u8* buffer, TQkAlmanacSlot* slot, u16 week);
int QkAidingSingleAlmanacBufReadRawBinary(const u8* buffer, TQkAlmanacSlot* slot);

// Almanac raw file layout (1168 bytes): week BE, count, week BE, 8 zero bytes, slots 0..32 in
// raw form by position. Writer: 1168, 0 when null or short. Reader: each record goes to the
// slot of its position with the file's week; the set's week and count are taken as read.
// Bytes read, -1 null, -3 for a count above 33 ("acZ,%d") or a header or record cut short.
int AlmanacRawFileWriteToBuf(u8* buffer, u32 size, const TQkAlmanacData* set);
int AlmanacRawFileReadFromBuf(const u8* buffer, u32 size, TQkAlmanacData* set);
// Almanac raw buffer: the 13-byte header, then count records, each placed in the slot of its
// satellite number (numbers above 32 are skipped). Bytes read, -1 null, -3 for a count above
// 33 ("adb,%d") or data cut short.
int AlmanacRawBufReadFromBuf(const u8* buffer, u32 size, TQkAlmanacData* set);
// Packed almanac list: u16 week, count byte at offset 2, 40-byte slot-layout records from
// offset 16, each into the slot of its satellite number with the list's week. 0, -1 null,
// -35 when the list is shorter than its count says (slots before the cut are kept).
int QkAidingAlmanacLoadRawFromBuf(TQkAlmanacData* set, const u8* buffer, u32 length);

// Ionosphere (11 bytes): week (descriptor order), t_ot, alpha0..3, beta0..3. 11, 0 null.
int IonosphereWriteToBufEx(u8* buffer, const TQkIonosphereData* data,
                           const TQkBinaryDataFile* descriptor);
int IonosphereReadFromBufEx(const u8* buffer, TQkIonosphereData* data,
                            const TQkBinaryDataFile* descriptor);
// Broadcast Klobuchar words to engineering units (IS-GPS-200 Table 20-X). 0, -1 null.
int IonosphereParamsScale(const TQkIonosphereData* data, TQkIonosphereParams* params);

// TLM entry (16 bytes): satellite, state, word (descriptor order), 10-byte time always
// little-endian. 16, 0 null.
int TLMDataWriteToBufEx(u8* buffer, const TQkTlmEntry* entry, const TQkBinaryDataFile* descriptor);
int TLMDataReadFromBufEx(const u8* buffer, TQkTlmEntry* entry, const TQkBinaryDataFile* descriptor);

// Bits (2984 bytes, little-endian): time, satellite mask, the 2970 bit bytes. 2984, 0 null.
int BitsWriteToBuf(u8* buffer, const TQkBitsData* bits);
int BitsReadFromBuf(const u8* buffer, TQkBitsData* bits);

// Position (12 bytes): each value truncated toward zero to s32, descriptor order. The writer
// gives 0 and writes nothing when a value is NaN or outside the s32 range. 12, 0 null.
int PositionWriteToBufEx(u8* buffer, const TQkPositionData* position,
                         const TQkBinaryDataFile* descriptor);
int PositionReadFromBufEx(const u8* buffer, TQkPositionData* position,
                          const TQkBinaryDataFile* descriptor);

// GPS-UTC difference payload: one byte of whole seconds. 1, 0 null.
int UtcGpsDiffSecReadFromBufEx(const u8* buffer, int* seconds, const TQkBinaryDataFile* descriptor);
// The tagged buffer form (header + 1 byte). 0, -20 bad header, -1 null.
int QkAidingUtcGpsDiffSecLoadFromBuf(int* seconds, const u8* buffer);

// ---- The same forms on a stream of the file layer --------------------------------------
// Writers return the bytes written, readers the bytes read; 0 for a null argument. A reader
// that gets fewer bytes than the form's size leaves the record as it was.
int EphemerisDataWriteToFileEx(FILE* file, const TQkEphemerisRecord* record,
                               const TQkBinaryDataFile* descriptor);
int EphemerisDataReadFromFileEx(FILE* file, TQkEphemerisRecord* record,
                                const TQkBinaryDataFile* descriptor);
int EphemerisDataWriteToFile(FILE* file, const TQkEphemerisRecord* record);  // 61 bytes as held
int EphemerisDataReadFromFile(FILE* file, TQkEphemerisRecord* record);
int AlmanacDataWriteToFileEx(FILE* file, const TQkAlmanacSlot* slot,
                             const TQkBinaryDataFile* descriptor, u32 markedMask);
// Reads the 37-byte tagged slot of set position index. A slot whose sqrt(A) is 100 or less
// holds no orbit: slot index (1..32) takes the built-in almanac's entry of that satellite
// instead, slot 0 is emptied; 37 either way.
int AlmanacDataReadFromFileEx(FILE* file, TQkAlmanacSlot* slot,
                              const TQkBinaryDataFile* descriptor, int index);
int AlmanacDataWriteToFile(FILE* file, const TQkAlmanacSlot* slot);  // 40 bytes as held
int AlmanacDataReadFromFile(FILE* file, TQkAlmanacSlot* slot);
int IonosphereWriteToFileEx(FILE* file, const TQkIonosphereData* data,
                            const TQkBinaryDataFile* descriptor);
int IonosphereReadFromFileEx(FILE* file, TQkIonosphereData* data,
                             const TQkBinaryDataFile* descriptor);
int IonosphereWriteToFile(FILE* file, const TQkIonosphereData* data);  // 12 bytes as held
int IonosphereReadFromFile(FILE* file, TQkIonosphereData* data);
// The TLM entry on a file: its time is written little-endian like the buffer form, but read
// in the descriptor's order.
int TlmDataWriteToFileEx(FILE* file, const TQkTlmEntry* entry, const TQkBinaryDataFile* descriptor);
int TlmDataReadFromFileEx(FILE* file, TQkTlmEntry* entry, const TQkBinaryDataFile* descriptor);
int TlmDataWriteToFile(FILE* file, const TQkTlmEntry* entry);  // 20 bytes as held
int TlmDataReadFromFile(FILE* file, TQkTlmEntry* entry);
// Bits: the 2984-byte form, host order whatever a header says.
int QkAgpsBitsWriteToFile(FILE* file, const TQkBitsData* bits);
int QkAgpsBitsReadFromFile(FILE* file, TQkBitsData* bits);
int QkAgpsBitsReadFromFileEx(FILE* file, TQkBitsData* bits, const TQkBinaryDataFile* descriptor);
int PositionWriteToFileEx(FILE* file, const TQkPositionData* position,
                          const TQkBinaryDataFile* descriptor);
int PositionReadFromFileEx(FILE* file, TQkPositionData* position,
                           const TQkBinaryDataFile* descriptor);
int PositionWriteToFile(FILE* file, const TQkPositionData* position);  // host order
int PositionReadFromFile(FILE* file, TQkPositionData* position);
