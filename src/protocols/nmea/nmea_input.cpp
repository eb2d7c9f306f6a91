// The receiving half of the NMEA protocol: bytes are assembled into sentences, checked against
// their NMEA 0183 checksum, split into fields and turned into messages for the comm manager:
// commands ("PQKDC"), property requests ("PQKDP"), status texts ("PQKDS", "PQKDV"), compact-log
// batches ("PQKXL") and the standard GGA, GSV, RMC, GSA, GLL, VTG and ZDA sentences.
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/result_codes.h"
#include "common/string.h"
#include "common/system_init.h"
#include "records/message_payloads.h"
#include "protocols/nmea/nmea.h"

namespace {

constexpr u32 kModule = kQkLogModuleComm;
constexpr u16 kCommandCodeClearAiding = 19;
constexpr u16 kCommandCodeBiasIncrement = 18;
constexpr u16 kCommandCodeBiasDecrement = 21;

TQkCommProtocolNmea* Nmea(TQkCommObject* object) {
  return reinterpret_cast<TQkCommProtocolNmea*>(object);
}

// Field i of the sentence being handled; null when the sentence has fewer fields.
const char* Field(const TQkCommProtocolNmea* object, u32 i) {
  return i < object->input.fieldCount ? object->input.fields[i] : nullptr;
}

bool Contains(const char* field, const char* text) {
  return field != nullptr && std::strstr(field, text) != nullptr;
}

// Numbers of a field: a field that does not convert leaves the value as the parser left it
// (0 in the zeroed payload). The parsers store the digits read before junk ("123519.00"
// gives 123519 as an integer).
template <typename T>
void ReadU32(const char* field, T* out) {
  u32 v = 0;
  if (field == nullptr) return;
  QkStringToU32(field, &v);
  *out = static_cast<T>(v);
}
void ReadU8(const char* field, u8* out) {
  if (field != nullptr) QkStringToU8(field, out);
}
void ReadU16(const char* field, u16* out) {
  if (field != nullptr) QkStringToU16(field, out);
}
void ReadFloat(const char* field, float* out) {
  if (field != nullptr) QkStringToFloat(field, out);
}
char ReadLetter(const char* field) { return field != nullptr ? field[0] : '\0'; }

// A ddmm.mmmm or dddmm.mmmm field: degrees, minutes and the minute's fraction in thousandths
// of an arc-second. The fraction is taken from the first four decimals as written, which is
// the truncation the field asks for without the rounding of a binary number.
void ReadAngle(const char* field, u8* degrees, u8* minutes, u32* fraction) {
  if (field == nullptr) return;
  double value = 0.0;
  if (QkStringToDouble(field, &value) < 0 || !(value >= 0.0) || value >= 4294967295.0) return;
  const u32 whole = static_cast<u32>(value);
  *degrees = static_cast<u8>(whole / 100);
  *minutes = static_cast<u8>(whole % 100);
  u32 tenThousandths = 0;
  const char* point = std::strchr(field, '.');
  if (point != nullptr) {
    const char* d = point + 1;
    for (u32 i = 0; i < 4; ++i) {
      tenThousandths *= 10;
      if (*d >= '0' && *d <= '9') tenThousandths += static_cast<u32>(*d++ - '0');
    }
  }
  *fraction = tenThousandths * 6;
}

TQkNmeaSentence* Head(TQkCommProtocolNmea* object, void* payload, u16* type) {
  auto* s = static_cast<TQkNmeaSentence*>(payload);
  std::memcpy(s->address, object->input.fields[0], 6);
  s->address[6] = '\0';
  s->sentence = object->input.copy;
  *type = EQkMsgNmea;
  return s;
}

// ---- the GPS sentences ------------------------------------------------------------------
// Samples (NMEA 0183 2.3):
// $GPGGA,123519.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,*47
// $GPGLL,4916.45,N,12311.12,W,225444,A,A*5C
// $GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A
// $GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39
// $GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75
// $GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48
// $GPZDA,201530.00,04,07,2002,00,00*60

int GpggaParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  TQkNmeaGga& g = Head(object, payload, type)->gga;
  ReadU32(Field(object, 1), &g.time);
  ReadAngle(Field(object, 2), &g.latitudeDegrees, &g.latitudeMinutes, &g.latitudeFraction);
  g.northSouth = ReadLetter(Field(object, 3));
  ReadAngle(Field(object, 4), &g.longitudeDegrees, &g.longitudeMinutes, &g.longitudeFraction);
  g.eastWest = ReadLetter(Field(object, 5));
  ReadU8(Field(object, 6), &g.quality);
  ReadU8(Field(object, 7), &g.satellitesUsed);
  ReadFloat(Field(object, 8), &g.hdop);
  float altitude = 0.0f;
  ReadFloat(Field(object, 9), &altitude);
  const double decimetres = static_cast<double>(altitude) * 10.0;
  if (decimetres > -2147483648.0 && decimetres < 2147483647.0) {
    g.altitude = static_cast<s32>(decimetres);
  }
  return EQkOk;
}

int GpgllParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  TQkNmeaGll& g = Head(object, payload, type)->gll;
  ReadU32(Field(object, 5), &g.time);
  g.valid = Contains(Field(object, 6), "A") ? 1 : 0;
  ReadAngle(Field(object, 1), &g.latitudeDegrees, &g.latitudeMinutes, &g.latitudeFraction);
  g.northSouth = ReadLetter(Field(object, 2));
  ReadAngle(Field(object, 3), &g.longitudeDegrees, &g.longitudeMinutes, &g.longitudeFraction);
  g.eastWest = ReadLetter(Field(object, 4));
  return EQkOk;
}

int GprmcParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  TQkNmeaRmc& r = Head(object, payload, type)->rmc;
  ReadU32(Field(object, 1), &r.time);
  r.valid = Contains(Field(object, 2), "A") ? 1 : 0;
  ReadAngle(Field(object, 3), &r.latitudeDegrees, &r.latitudeMinutes, &r.latitudeFraction);
  r.northSouth = ReadLetter(Field(object, 4));
  ReadAngle(Field(object, 5), &r.longitudeDegrees, &r.longitudeMinutes, &r.longitudeFraction);
  r.eastWest = ReadLetter(Field(object, 6));
  ReadFloat(Field(object, 7), &r.speed);
  if (Field(object, 8) != nullptr) QkStringToDouble(Field(object, 8), &r.course);
  return EQkOk;
}

// The satellite fields are 3..14; the DOPs after them are never read as satellites.
int GpgsaParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  TQkNmeaGsa& g = Head(object, payload, type)->gsa;
  g.automatic = Contains(Field(object, 1), "A") ? 1 : 0;
  ReadU8(Field(object, 2), &g.fixType);
  for (u32 f = 3; f <= 14; ++f) {
    const char* field = Field(object, f);
    u8 svid = 0;
    if (field == nullptr || field[0] == '\0' || QkStringToU8(field, &svid) < 0 || svid < 1 ||
        svid > 32) {
      break;
    }
    g.satellites[g.count++] = svid;
  }
  return EQkOk;
}

int GpgsvParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  TQkNmeaGsv& g = Head(object, payload, type)->gsv;
  std::memset(g.satellites, 0, sizeof(g.satellites));
  u32 count = 0;
  u32 number = 0;
  ReadU32(Field(object, 1), &count);
  ReadU32(Field(object, 2), &number);
  ReadU32(Field(object, 3), &g.inView);
  g.first = number == 1 ? 1 : 0;
  g.last = number == count ? 1 : 0;
  for (u32 k = 0; k < 4; ++k) {
    const char* field = Field(object, 4 + 4 * k);
    u8 svid = 0;
    if (field == nullptr || QkStringToU8(field, &svid) < 0 || svid == 0) break;
    g.satellites[k].svid = svid;
    ReadFloat(Field(object, 7 + 4 * k), &g.satellites[k].snr);
  }
  return EQkOk;
}

int GpvtgParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  TQkNmeaVtg& v = Head(object, payload, type)->vtg;
  ReadFloat(Field(object, 1), &v.course);
  ReadFloat(Field(object, 5), &v.knots);
  ReadFloat(Field(object, 7), &v.kmh);
  return EQkOk;
}

int GpzdaParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  TQkNmeaZda& z = Head(object, payload, type)->zda;
  ReadU32(Field(object, 1), &z.time);
  ReadU8(Field(object, 2), &z.day);
  ReadU8(Field(object, 3), &z.month);
  ReadU16(Field(object, 4), &z.year);
  return EQkOk;
}

// ---- proprietary sentences --------------------------------------------------------------

// $PQKDC,<word>,<value>[,<argument>]: a command for the engine.
int QkCmdParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  auto* command = static_cast<TQkCommandRequest*>(payload);
  const char* word = Field(object, 1);
  intptr_t code = 0;
  const int found = QkLookupGet(gNmeaCmdType, word, nullptr, &code, nullptr);
  if (found < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCmdParser", "a6b,%s",
                          word != nullptr ? word : "");
    return found;
  }
  command->code = static_cast<u32>(code);
  ReadU32(Field(object, 2), &command->value);
  qkxlog_with_arguments(QKLOG_DEBUG1, kModule, "QkCmdParser", "a6a,%08X,%d",
                        static_cast<unsigned>(command->code), static_cast<int>(command->value));
  const char* argument = Field(object, 3);
  if (code == kCommandCodeClearAiding && argument != nullptr) {
    s32 parameter = 0;
    QkStringToS32(argument, &parameter);
    command->parameter = static_cast<u32>(parameter);
  } else if (code == kCommandCodeBiasIncrement || code == kCommandCodeBiasDecrement) {
    command->argument = argument;
    if (argument != nullptr) QkStringToGpsTime(argument, &command->clockBiasStep);
  }
  command->sentence = object->input.copy;
  *type = EQkMsgCommand | kQkMessageRequest;
  return found;
}

// $PQKDP,<SET|GET|VAL>,<name>[,<value>]: a property set, a property request or a value.
struct TPropertyPayload {
  TQkPropertyRequest request;
  TQkVariant value;
};
static_assert(sizeof(TPropertyPayload) <= kQkNmeaPayloadSize);

int QkPropertyParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  auto* p = static_cast<TPropertyPayload*>(payload);
  const char* value = Field(object, 3);
  p->value.kind = EQkVariantText;
  p->value.value.text = value != nullptr ? value : "";
  p->request.name = Field(object, 2);
  p->request.value = &p->value;
  const char* operation = Field(object, 1);
  if (operation == nullptr) {
    *type = 0;
  } else if (std::strcmp(operation, "SET") == 0) {
    *type = EQkMsgPropSet | kQkMessageRequest;
  } else if (std::strcmp(operation, "GET") == 0) {
    *type = EQkMsgPropGet | kQkMessageRequest;
  } else if (std::strcmp(operation, "VAL") == 0) {
    *type = EQkMsgProperty;
  } else {
    *type = 0;
  }
  return EQkOk;
}

// $PQKDS,<text> and $PQKDV,<text>: the text is everything after the address (status texts
// hold commas of their own); a leading "@" asks for the beep and is not part of the text.
int QkStatusParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  auto* status = static_cast<TQkNmeaStatus*>(payload);
  TQkNmeaInput& in = object->input;
  for (u32 i = 2; i < in.fieldCount; ++i) in.fields[i][-1] = ',';
  const char* text = Field(object, 1);
  if (text == nullptr) text = "";
  if (text[0] == '@') {
    ++text;
    QkSystemBeep();
  }
  status->text = text;
  status->sentence = in.copy;
  *type = EQkMsgStatus;
  return EQkOk;
}

// $PQKXL,<scrambled batch>: delivered as received.
int QkXLogParser(TQkCommProtocolNmea* object, void* payload, u16* type) {
  Head(object, payload, type);
  *type = EQkMsgXlog;
  return EQkOk;
}

template <TQkNmeaParser P>
constexpr intptr_t Row() {
  return reinterpret_cast<intptr_t>(P);
}

int Refuse(TQkCommProtocolNmea* object, int code) {
  object->input.state = kQkNmeaIdle;
  object->input.checksumChars = 0;
  object->input.count = 0;
  return code;
}

int HexDigit(char c) {
  u32 digit = 0;
  return QkStringCharToDigit(c, 16, &digit) < 0 ? -1 : static_cast<int>(digit);
}

// Splits the complete sentence in the buffer into fields, tests its checksum and hands it to
// NmeaMsgHandler.
int ParseIncomingMessage(TQkCommProtocolNmea* object) {
  const char* fn = "ParseIncomingMessage";
  TQkNmeaInput& in = object->input;
  in.buffer[in.count] = '\0';
  std::memcpy(in.copy, in.buffer, in.count + 1);
  std::memset(in.fields, 0, sizeof(in.fields));
  in.fieldCount = 0;
  u8 computed = 0;
  u32 i = 1;
  in.fields[in.fieldCount++] = &in.buffer[1];
  for (; i < in.count && in.buffer[i] != '*'; ++i) {
    computed ^= static_cast<u8>(in.buffer[i]);
    if (in.buffer[i] != ',') continue;
    in.buffer[i] = '\0';
    if (in.fieldCount >= kQkNmeaFieldsMax) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "a6f,%u", kQkNmeaFieldsMax);
      return EQkOutOfBounds;
    }
    in.fields[in.fieldCount++] = &in.buffer[i + 1];
  }
  if (i >= in.count) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "a68");
    return EQkInvalidData;
  }
  in.buffer[i] = '\0';
  if (in.count - i - 1 < 2) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "a67");
    return EQkInvalidData;
  }
  // Commands and property requests are typed by hand: their checksum is not tested.
  const char* address = in.fields[0];
  if (std::strcmp(address, "PQKDC") != 0 && std::strcmp(address, "PQKDP") != 0) {
    const int high = HexDigit(in.buffer[i + 1]);
    const int low = HexDigit(in.buffer[i + 2]);
    if (high < 0 || low < 0) {
      qkxlog_with_arguments(QKLOG_ERROR, kModule, fn, "a67");
      return EQkInvalidData;
    }
    const u8 received = static_cast<u8>(high * 16 + low);
    if (received != computed) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kModule, fn, "a66,%X", received);
      return EQkGeneralError;
    }
  }
  return NmeaMsgHandler(object);
}

}  // namespace

const TQkLookupEntry gNmeaMsgParsers[] = {
    {"GPGGA", Row<GpggaParser>()},   {"GPGSV", Row<GpgsvParser>()},
    {"GPRMC", Row<GprmcParser>()},   {"GPGSA", Row<GpgsaParser>()},
    {"GPGLL", Row<GpgllParser>()},   {"GPVTG", Row<GpvtgParser>()},
    {"GPZDA", Row<GpzdaParser>()},   {"PQKDS", Row<QkStatusParser>()},
    {"PQKDC", Row<QkCmdParser>()},   {"PQKDP", Row<QkPropertyParser>()},
    {"PQKXL", Row<QkXLogParser>()},  {"PQKDV", Row<QkStatusParser>()},
    {nullptr, 0},
};

// Command words to the engine's command codes; when a code has several words the first row
// holding it gives the word the protocol writes.
const TQkLookupEntry gNmeaCmdType[] = {
    {"OLD_FAC", 27},       {"OLD_CS", 28},  {"ACS", 31},      {"AIDEDCOLDSTART", 31},
    {"OLD_WS", 29},        {"OLD_HS", 30},  {"ADT", 5},       {"AIDEDTRACKING", 5},
    {"ATT", 6},            {"AUTOTRACKING", 6},               {"STANDBY", 7},
    {"CM", 8},             {"CHECKMEM", 8}, {"HST", 10},      {"UHS", 11},
    {"BIASINC", 18},       {"LTECOLDSTART", 32},              {"LTEC", 32},
    {"SIM", 9},            {"CLE", 19},     {"GO", 20},       {"BIASDEC", 21},
    {"RUGH", 14},          {"SPD", 15},     {"RSUM", 16},     {"SHUTDOWN", 17},
    {"ST", 22},            {"REC", 23},     {"IDLEON", 24},   {"IDLEOFF", 25},
    {"XL", 26},            {"FAC", 1},      {"CS", 2},        {"WS", 3},
    {"HS", 4},             {"CS_SUPL", 33}, {nullptr, 0},
};

int NmeaMsgHandler(TQkCommProtocolNmea* object) {
  if (object == nullptr) return EQkNullPointer;
  alignas(8) u8 payload[kQkNmeaPayloadSize] = {};
  u16 type = 0;
  intptr_t row = 0;
  const char* address = object->input.fields[0] != nullptr ? object->input.fields[0] : "";
  const int found = QkLookupGet(gNmeaMsgParsers, address, nullptr, &row, nullptr);
  if (found < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kModule, "NmeaMsgHandler", "a69,%s", address);
    return found;
  }
  const int parsed = reinterpret_cast<TQkNmeaParser>(row)(object, payload, &type);
  if (parsed < 0) return parsed;
  if (type == 0) return parsed;
  return QkCommProtocolHandleMsg(&object->head, type, payload);
}

int NmeaProcessCmdChar(TQkCommProtocolNmea* object, char character) {
  if (object == nullptr) return EQkNullPointer;
  TQkNmeaInput& in = object->input;
  if (in.state == kQkNmeaIdle) {
    if (character != '$') return EQkOk;
    std::memset(in.buffer, 0, sizeof(in.buffer));
    in.buffer[0] = '$';
    in.count = 1;
    in.checksumChars = 0;
    in.state = kQkNmeaBody;
    return EQkOk;
  }
  // A line end inside a sentence means its "*" or checksum went missing: the sentence is
  // dropped, so that the next one is not swallowed into it.
  if (character == '\r' || character == '\n') {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "ParseIncomingMessage",
                          in.state == kQkNmeaBody ? "a68" : "a67");
    return Refuse(object, EQkInvalidData);
  }
  if (in.count >= kQkNmeaSentenceMax) {
    qkxlog_with_arguments(QKLOG_ERROR, kModule, "NmeaProcessCmdChar", "a6e,%u",
                          kQkNmeaSentenceMax);
    return Refuse(object, EQkOutOfBounds);
  }
  in.buffer[in.count++] = character;
  if (in.state == kQkNmeaBody) {
    if (character == '*') in.state = kQkNmeaChecksum;
    return EQkOk;
  }
  if (++in.checksumChars < 2) return EQkOk;
  const int result = ParseIncomingMessage(object);
  in.state = kQkNmeaIdle;
  in.checksumChars = 0;
  return result;
}

int QkCommProtocolNmeaHandleIncoming(TQkCommObject* object, const void* bytes, u32 length) {
  if (object == nullptr || (bytes == nullptr && length != 0)) return EQkNullPointer;
  TQkCommProtocolNmea* n = Nmea(object);
  const char* text = static_cast<const char*>(bytes);
  // The result of the last sentence handled (the bytes between sentences do not hide it),
  // unless one before it failed.
  int result = EQkOk;
  int first = EQkOk;
  for (u32 i = 0; i < length; ++i) {
    const bool completes = n->input.state == kQkNmeaChecksum && n->input.checksumChars == 1;
    int r = EQkOk;
    if (text[i] == '\0') {
      // Only the sentence being assembled is lost; the bytes after the zero are read on.
      qkxlog_with_arguments(QKLOG_ERROR, kModule, "QkCommProtocolNmeaHandleIncoming", "a6g,%u",
                            n->input.state);
      r = Refuse(n, EQkGeneralError);
    } else {
      r = NmeaProcessCmdChar(n, text[i]);
    }
    if (r != EQkOk || completes) result = r;
    if (r < 0 && first == EQkOk) first = r;
  }
  return first < 0 ? first : result;
}
