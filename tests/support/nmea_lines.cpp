// NMEA 0183 text helpers of the tests.
#include "nmea_lines.h"

#include <cstdio>

// Cuts a byte stream into sentences and checks or builds their checksums by plain string searches,
// keeping nothing between calls. NmeaBody is the base: the checksum and the field split both work
// on what it returns. Checking and building both go through NmeaChecksum, so one XOR loop serves
// the two directions.
std::vector<std::string> NmeaSplitLines(const std::string& stream) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < stream.size()) {
    const size_t end = stream.find("\r\n", start);
    // A tail without CR LF is kept as the last line.
    if (end == std::string::npos) {
      lines.push_back(stream.substr(start));
      break;
    }
    lines.push_back(stream.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string NmeaBody(const std::string& sentence) {
  if (sentence.empty() || sentence[0] != '$') return "";
  const size_t star = sentence.find('*');
  // The star index counts the "$" too: "$AB*" has it at 3, so the body is 2 characters.
  return sentence.substr(1, star == std::string::npos ? std::string::npos : star - 1);
}

std::string NmeaChecksum(const std::string& sentence) {
  if (sentence.empty() || sentence[0] != '$' || sentence.find('*') == std::string::npos) return "";
  unsigned x = 0;
  for (unsigned char c : NmeaBody(sentence)) x ^= c;
  char hex[3];
  std::snprintf(hex, sizeof(hex), "%02X", x);
  return hex;
}

bool NmeaChecksumOk(const std::string& sentence) {
  const size_t star = sentence.find('*');
  // The star must be third from the end, so a sentence still carrying its CR LF fails.
  if (star == std::string::npos || star + 3 != sentence.size()) return false;
  return sentence.substr(star + 1) == NmeaChecksum(sentence);
}

std::vector<std::string> NmeaFields(const std::string& sentence) {
  std::vector<std::string> fields;
  const std::string body = NmeaBody(sentence);
  size_t start = 0;
  for (;;) {
    const size_t comma = body.find(',', start);
    fields.push_back(body.substr(start, comma == std::string::npos ? std::string::npos
                                                                   : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

std::string NmeaWithChecksum(const std::string& body) {
  const std::string s = "$" + body + "*";
  return s + NmeaChecksum(s);
}
