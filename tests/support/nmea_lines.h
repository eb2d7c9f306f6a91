// Reading NMEA 0183 text the way a receiver's client does, written from the standard and not
// from the engine: sentences cut at CR LF, the checksum (XOR of the characters between "$"
// and "*", two hexadecimal digits) recomputed, fields split at commas.
#pragma once
#include <string>
#include <vector>

// The sentences of a byte stream, each without its CR LF ("$...*HH").
std::vector<std::string> NmeaSplitLines(const std::string& stream);
// The XOR of the characters between "$" and "*" as two upper-case digits; empty when the
// sentence has no "$" at 0 or no "*".
std::string NmeaChecksum(const std::string& sentence);
// True when the sentence ends "*HH" and HH is the checksum of the body.
bool NmeaChecksumOk(const std::string& sentence);
// The body between "$" and "*" (the whole text after "$" when there is no "*").
std::string NmeaBody(const std::string& sentence);
// The body split at commas: [0] is the address.
std::vector<std::string> NmeaFields(const std::string& sentence);
// "$" + body + "*HH" with the checksum of body.
std::string NmeaWithChecksum(const std::string& body);
