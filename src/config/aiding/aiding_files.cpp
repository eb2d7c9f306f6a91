// Aiding record forms on a stream: each goes through its buffer form and one transfer, so a
// file holds exactly the bytes a buffer would.
#include <cstring>

#include "common/file.h"
#include "config/aiding/agps_file.h"
#include "config/aiding/aiding_codecs.h"
#include "config/aiding/almanac_defined.h"

namespace {

// A sqrt(A) this small (2^-11 m^1/2 units) is no orbit: the slot was never filled.
constexpr u32 kQkAlmanacEmptySqrtA = 100;

// An encoder's result can be passed straight in as n: zero or a negative value writes nothing and
// gives 0. The item size of 1 makes the result a byte count.
int Write(FILE* file, const void* bytes, int n) {
  if (file == nullptr || n <= 0) return 0;
  return static_cast<int>(QkFileWrite(bytes, 1, static_cast<u32>(n), file));
}

// Takes the same guards as Write, and also counts in bytes, so callers can compare the result with
// the size they asked for.
int Read(FILE* file, void* bytes, int n) {
  if (file == nullptr || n <= 0) return 0;
  return static_cast<int>(QkFileRead(bytes, 1, static_cast<u32>(n), file));
}

// Reads `size` bytes and decodes them only when all arrived; the bytes read either way.
template <typename Record, typename Decode>
int ReadForm(FILE* file, Record* record, int size, Decode decode) {
  // Tested before reading, so a null record does not move the stream position.
  if (file == nullptr || record == nullptr) return 0;
  // Must be at least as large as the biggest form read through this template.
  u8 scratch[3000];
  int got = Read(file, scratch, size);
  // A short read leaves the record as it was, although the stream has already advanced. Callers
  // detect it by comparing the result with the full size.
  if (got == size) decode(scratch, record);
  return got;
}

// Describes little-endian data for the plain position functions, which have no descriptor from
// their caller. The other members stay zero.
TQkBinaryDataFile HostOrder() {
  TQkBinaryDataFile d{};
  d.littleEndian = 1;
  return d;
}

}  // namespace

int EphemerisDataWriteToFileEx(FILE* file, const TQkEphemerisRecord* record,
                               const TQkBinaryDataFile* descriptor) {
  if (file == nullptr) return 0;
  u8 scratch[65] = {};
  // The encoder's return value is the length to write, so the number of bytes in the file follows
  // the encoder and not the size of scratch.
  return Write(file, scratch, EphemerisDataWriteToBufEx(scratch, record, descriptor));
}

int EphemerisDataReadFromFileEx(FILE* file, TQkEphemerisRecord* record,
                                const TQkBinaryDataFile* descriptor) {
  // ReadForm cannot see the descriptor, which only the lambda uses, so it is checked here before
  // any byte is consumed.
  if (descriptor == nullptr) return 0;
  return ReadForm(file, record, kQkEphemerisTaggedSize, [descriptor](const u8* b, auto* r) {
    EphemerisDataReadFromBufEx(b, r, descriptor);
  });
}

int EphemerisDataWriteToFile(FILE* file, const TQkEphemerisRecord* record) {
  // Writes the struct's memory image with no byte-order conversion. It can be read back only by a
  // build with the same layout and byte order.
  return record == nullptr ? 0 : Write(file, record, sizeof *record);
}

int EphemerisDataReadFromFile(FILE* file, TQkEphemerisRecord* record) {
  // Counterpart of the plain write: the size is that of the struct, not the tagged size, so the
  // two forms cannot be mixed on one stream.
  return ReadForm(file, record, sizeof *record,
                  [](const u8* b, auto* r) { std::memcpy(r, b, sizeof *r); });
}

int AlmanacDataWriteToFileEx(FILE* file, const TQkAlmanacSlot* slot,
                             const TQkBinaryDataFile* descriptor, u32 markedMask) {
  if (file == nullptr) return 0;
  u8 scratch[kQkAlmanacTaggedSize] = {};
  // The mask goes to the encoder because a marked slot is held with health 0; the mark itself
  // lives outside the slot.
  return Write(file, scratch, AlmanacDataWriteToBufEx(scratch, slot, descriptor, markedMask));
}

int AlmanacDataReadFromFileEx(FILE* file, TQkAlmanacSlot* slot,
                              const TQkBinaryDataFile* descriptor, int index) {
  if (descriptor == nullptr) return 0;
  return ReadForm(file, slot, kQkAlmanacTaggedSize, [descriptor, index](const u8* b, auto* s) {
    AlmanacDataReadFromBufEx(b, s, descriptor);
    // The test needs the decoded value, so it follows the decoder. A raw sqrt(A) of 101 is kept
    // and 100 is replaced, while a GPS orbit has about 5153.7 x 2048, or 10.5 million.
    if (s->sqrtA > kQkAlmanacEmptySqrtA) return;
    // The built-in entry is chosen by slot position, not by the satellite number just decoded.
    // Index 0 has no entry, so that slot is cleared. The byte count returned is the same whether
    // or not the slot was replaced.
    if (QkAlmDefinedToSlot(index, s) < 0) *s = TQkAlmanacSlot{};
  });
}

int AlmanacDataWriteToFile(FILE* file, const TQkAlmanacSlot* slot) {
  return slot == nullptr ? 0 : Write(file, slot, sizeof *slot);
}

int AlmanacDataReadFromFile(FILE* file, TQkAlmanacSlot* slot) {
  // Copies the slot as it stands: unlike the tagged read, this form puts no built-in entry in
  // place of an empty slot.
  return ReadForm(file, slot, sizeof *slot,
                  [](const u8* b, auto* s) { std::memcpy(s, b, sizeof *s); });
}

int IonosphereWriteToFileEx(FILE* file, const TQkIonosphereData* data,
                            const TQkBinaryDataFile* descriptor) {
  if (file == nullptr) return 0;
  u8 scratch[kQkIonosphereTaggedSize] = {};
  // The descriptor settles the byte order inside the encoder, so the transfer itself handles plain
  // bytes only.
  return Write(file, scratch, IonosphereWriteToBufEx(scratch, data, descriptor));
}

int IonosphereReadFromFileEx(FILE* file, TQkIonosphereData* data,
                             const TQkBinaryDataFile* descriptor) {
  if (descriptor == nullptr) return 0;
  return ReadForm(file, data, kQkIonosphereTaggedSize, [descriptor](const u8* b, auto* d) {
    IonosphereReadFromBufEx(b, d, descriptor);
  });
}

int IonosphereWriteToFile(FILE* file, const TQkIonosphereData* data) {
  return data == nullptr ? 0 : Write(file, data, sizeof *data);
}

int IonosphereReadFromFile(FILE* file, TQkIonosphereData* data) {
  // The copy runs only after the full struct has arrived, so a truncated file cannot leave old and
  // new coefficients mixed.
  return ReadForm(file, data, sizeof *data,
                  [](const u8* b, auto* d) { std::memcpy(d, b, sizeof *d); });
}

int TlmDataWriteToFileEx(FILE* file, const TQkTlmEntry* entry,
                         const TQkBinaryDataFile* descriptor) {
  if (file == nullptr) return 0;
  u8 scratch[kQkTlmTaggedSize] = {};
  return Write(file, scratch, TLMDataWriteToBufEx(scratch, entry, descriptor));
}

int TlmDataReadFromFileEx(FILE* file, TQkTlmEntry* entry, const TQkBinaryDataFile* descriptor) {
  if (file == nullptr || entry == nullptr || descriptor == nullptr) return 0;
  // The fields are read from the stream one by one, without ReadForm, so they go into a copy. The
  // caller's entry changes only when the byte counts add up to the full tagged size.
  TQkTlmEntry read = *entry;
  int got = ReadU8(file, &read.satellite) + ReadU8(file, &read.state) +
            ReadU32Ex(file, &read.word, descriptor) +
            AgpsTimeReadFromFileEx(file, &read.time, descriptor);
  if (got == kQkTlmTaggedSize) *entry = read;
  return got;
}

int TlmDataWriteToFile(FILE* file, const TQkTlmEntry* entry) {
  return entry == nullptr ? 0 : Write(file, entry, sizeof *entry);
}

int TlmDataReadFromFile(FILE* file, TQkTlmEntry* entry) {
  return ReadForm(file, entry, sizeof *entry,
                  [](const u8* b, auto* e) { std::memcpy(e, b, sizeof *e); });
}

int QkAgpsBitsWriteToFile(FILE* file, const TQkBitsData* bits) {
  if (file == nullptr) return 0;
  u8 scratch[2992] = {};
  // The bits have a single serial form: the encoder takes no descriptor, and both read functions
  // below expect the same bytes.
  return Write(file, scratch, BitsWriteToBuf(scratch, bits));
}

int QkAgpsBitsReadFromFile(FILE* file, TQkBitsData* bits) {
  return ReadForm(file, bits, kQkBitsSerialSize,
                  [](const u8* b, auto* s) { BitsReadFromBuf(b, s); });
}

int QkAgpsBitsReadFromFileEx(FILE* file, TQkBitsData* bits, const TQkBinaryDataFile* descriptor) {
  // The descriptor only has to be present. The read is the plain one, so its byte order has no
  // effect.
  if (descriptor == nullptr) return 0;
  return QkAgpsBitsReadFromFile(file, bits);
}

int PositionWriteToFileEx(FILE* file, const TQkPositionData* position,
                          const TQkBinaryDataFile* descriptor) {
  if (file == nullptr) return 0;
  u8 scratch[kQkPositionTaggedSize] = {};
  return Write(file, scratch, PositionWriteToBufEx(scratch, position, descriptor));
}

int PositionReadFromFileEx(FILE* file, TQkPositionData* position,
                           const TQkBinaryDataFile* descriptor) {
  if (descriptor == nullptr) return 0;
  // The size requested is the tagged one also when the call comes from PositionReadFromFile, which
  // supplies its own descriptor.
  return ReadForm(file, position, kQkPositionTaggedSize, [descriptor](const u8* b, auto* p) {
    PositionReadFromBufEx(b, p, descriptor);
  });
}

int PositionWriteToFile(FILE* file, const TQkPositionData* position) {
  // Unlike the other plain forms, a position is not written as a struct image. It takes the tagged
  // encoding in little-endian order, so the plain and the tagged form have the same length.
  TQkBinaryDataFile host = HostOrder();
  return PositionWriteToFileEx(file, position, &host);
}

int PositionReadFromFile(FILE* file, TQkPositionData* position) {
  TQkBinaryDataFile host = HostOrder();
  return PositionReadFromFileEx(file, position, &host);
}
