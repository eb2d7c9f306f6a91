// Expected bytes built field by field from the layout tables, independent of the codecs.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace golden {

struct Bytes {
  std::vector<std::uint8_t> data;
  bool bigEndian = false;
  // Appends the low `size` bytes of value in the chosen order.
  Bytes& Put(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
      data.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return *this;
  }
  Bytes& Text(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) data.push_back(static_cast<std::uint8_t>(*p));
    return *this;
  }
  Bytes& Zeros(int n) {
    data.insert(data.end(), static_cast<size_t>(n), 0);
    return *this;
  }
  Bytes& Append(const Bytes& other) {
    data.insert(data.end(), other.data.begin(), other.data.end());
    return *this;
  }
  size_t size() const { return data.size(); }
};

// The 16-byte header: "QK", byte order, tag, three version digits, four zeros, 0x1A.
inline Bytes Header(const char* order, const char* tag, const char* digits) {
  Bytes b;
  b.Text("QK").Text(order).Text(tag).Text(digits).Zeros(4).Put(0x1A, 1);
  return b;
}

}  // namespace golden
