// Terrain-height database files written field by field from the format: header "QK", byte
// order, "HGDB", "001", four zero bytes, 0x1A; the grid; the cookies; the sector index; the
// tile indexes; the tile data. Multi-byte header and index fields follow the byte order;
// cookies, raw samples (little-endian) and JPEG streams are stored as they are.
#include "himap_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <jpeglib.h>

namespace {

// Failures are negative and success is 0: kInvalid for a plan that cannot be encoded, kNoMemory
// when the compressor yields no buffer, kOpen for a failure at any step of writing the file.
constexpr int kInvalid = -35;
constexpr int kNoMemory = -5;
constexpr int kOpen = -12;

// Grows the output in memory and applies the byte order in one place. U8 keeps the low eight bits,
// and U32 is built from two U16: 0x01020304 becomes 01 02 03 04 in big-endian order and 04 03 02
// 01 in little-endian.
class Out {
 public:
  explicit Out(bool big) : big_(big) {}
  void U8(u32 v) { b_.push_back(static_cast<u8>(v)); }
  void U16(u32 v) {
    if (big_) {
      U8(v >> 8);
      U8(v);
    } else {
      U8(v);
      U8(v >> 8);
    }
  }
  void U32(u32 v) {
    if (big_) {
      U16(v >> 16);
      U16(v & 0xFFFF);
    } else {
      U16(v & 0xFFFF);
      U16(v >> 16);
    }
  }
  void Bytes(const std::vector<u8>& v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void Text(const char* t) {
    while (*t) U8(static_cast<u8>(*t++));
  }
  u32 Size() const { return static_cast<u32>(b_.size()); }
  std::vector<u8>& Data() { return b_; }

 private:
  bool big_;
  std::vector<u8> b_;
};

// The image compressed as the format's JPEG tiles are: grey-scale, quality 100, standard
// tables (no optimised coding), no restart markers.
int Compress(const std::vector<u8>& image, u32 cols, u32 rows, std::vector<u8>* stream) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // libjpeg allocates this buffer and leaves it to the caller, who copies it and frees it after
  // finishing the compression.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = cols;
  cinfo.image_height = rows;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  cinfo.optimize_coding = FALSE;
  cinfo.restart_interval = 0;
  cinfo.restart_in_rows = 0;
  jpeg_start_compress(&cinfo, TRUE);
  for (u32 r = 0; r < rows; ++r) {
    JSAMPROW row = const_cast<JSAMPROW>(image.data() + static_cast<size_t>(r) * cols);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (buffer == nullptr) return kNoMemory;
  stream->assign(buffer, buffer + size);
  std::free(buffer);
  return 0;
}

// Offset of the start-of-scan marker: the markers after SOI each carry a big-endian length.
long StartOfScan(const std::vector<u8>& s) {
  // Starts behind the two SOI bytes. A segment length counts its own two bytes but not the marker,
  // so a length of 67 moves p on by 69.
  size_t p = 2;
  while (p + 4 <= s.size()) {
    if (s[p] != 0xFF) return -1;
    if (s[p + 1] == 0xDA) return static_cast<long>(p);
    p += 2 + ((s[p + 2] << 8) | s[p + 3]);
  }
  return -1;
}

// Compares every pixel with the first one of its 8 x 8 block; row 13, column 5 is held against row
// 8, column 0. A flat block has only a DC term, which quality 100 preserves, so the heights
// survive the lossy coding.
bool BlockConstant(const std::vector<u8>& image, u32 cols, u32 rows) {
  for (u32 r = 0; r < rows; ++r) {
    for (u32 c = 0; c < cols; ++c) {
      if (image[r * cols + c] != image[(r - r % 8) * cols + (c - c % 8)]) return false;
    }
  }
  return true;
}

struct TEncoded {
  std::vector<u8> data;  // what the tile's data offset points at
  int cookie;
};

}  // namespace

// Gives each cell its own value so that swapped rows and columns show: row 2, column 3 is 1203.
s16 HiMapRawDefault(int r, int c) { return static_cast<s16>(1000 + 100 * r + c); }

// Division finds the tile and then the sector; the remainders are the places inside them. With 10
// cells per tile and 4 tiles per sector, node 57 is row 7 of tile 5, which is tile 1 of sector 1.
// Node numbers must not be negative, since integer division rounds toward zero.
THiMapNodeKeys HiMapKeysOfNode(const THiMapPlan& plan, long nLat, long nLon) {
  const long tileLat = nLat / plan.cellsPerTileLat, tileLon = nLon / plan.cellsPerTileLon;
  THiMapNodeKeys k{};
  k.sectorLat = static_cast<u8>(tileLat / plan.tilesPerSectorLat);
  k.sectorLon = static_cast<u8>(tileLon / plan.tilesPerSectorLon);
  k.tileLat = static_cast<u8>(tileLat % plan.tilesPerSectorLat);
  k.tileLon = static_cast<u8>(tileLon % plan.tilesPerSectorLon);
  k.row = static_cast<int>(nLat % plan.cellsPerTileLat);
  k.col = static_cast<int>(nLon % plan.cellsPerTileLon);
  return k;
}

// Counts nodes from the south pole, with the cell size in arc seconds, and takes the nearest one:
// latitude 10 with a cell size of 3 is node 120000.
long HiMapNodeLat(const THiMapPlan& plan, double latDeg) {
  return std::lround((latDeg + 90.0) * 3600.0 / plan.cellSizeLat);
}
long HiMapNodeLon(const THiMapPlan& plan, double lonDeg) {
  return std::lround((lonDeg + 180.0) * 3600.0 / plan.cellSizeLon);
}
// Inverse of HiMapNodeLat; a fractional node number gives a place between two nodes.
double HiMapLatOfNode(const THiMapPlan& plan, double nLat) {
  return nLat * plan.cellSizeLat / 3600.0 - 90.0;
}
double HiMapLonOfNode(const THiMapPlan& plan, double nLon) {
  return nLon * plan.cellSizeLon / 3600.0 - 180.0;
}

THiMapTile HiMapTileOfNode(const THiMapPlan& plan, long nLat, long nLon, HiMapTileKind kind) {
  const THiMapNodeKeys k = HiMapKeysOfNode(plan, nLat, nLon);
  THiMapTile t;
  t.sectorLat = k.sectorLat;
  t.sectorLon = k.sectorLon;
  t.tileLat = k.tileLat;
  t.tileLon = k.tileLon;
  t.kind = kind;
  return t;
}

// Encodes the tiles first, because the cookies they produce decide the size of the header and thus
// every offset. Both outputs are assigned only at the end, so a refused plan leaves them
// untouched.
int HiMapBuild(const THiMapPlan& plan, std::vector<u8>* bytes, THiMapLayout* layout) {
  const u32 rows = plan.cellsPerTileLat, cols = plan.cellsPerTileLon, cells = rows * cols;
  // These two take indexes 0 and 1; JPEG cookies are added behind them, from 2 on.
  std::vector<std::vector<u8>> cookies = {{0xFF, 0xDB}, {0xFF, 0xDA}};
  std::vector<TEncoded> encoded(plan.tiles.size());
  int sharedJpegCookie = -1;

  for (size_t i = 0; i < plan.tiles.size(); ++i) {
    const THiMapTile& t = plan.tiles[i];
    TEncoded& e = encoded[i];
    e.cookie = kHiMapCookieRaw;
    if (t.kind == HiMapTileKind::kRaw) {
      // Column by column, each column's latitude samples south to north, little-endian.
      for (u32 c = 0; c < cols; ++c) {
        for (u32 r = 0; r < rows; ++r) {
          const s16 h = t.heights.empty() ? HiMapRawDefault(static_cast<int>(r),
                                                            static_cast<int>(c))
                                          : t.heights[r * cols + c];
          e.data.push_back(static_cast<u8>(static_cast<u16>(h) & 0xFF));
          e.data.push_back(static_cast<u8>(static_cast<u16>(h) >> 8));
        }
      }
    } else if (t.kind == HiMapTileKind::kNoData) {
      e.cookie = kHiMapCookieNoData;
    } else if (t.kind == HiMapTileKind::kJpeg) {
      const u32 ic = t.imageCols ? t.imageCols : cols, ir = t.imageRows ? t.imageRows : rows;
      // An image size of zero means the tile's own size. Images that are not flat per block are
      // refused, as their heights could change in compression.
      if (t.image.size() != static_cast<size_t>(ic) * ir || !BlockConstant(t.image, ic, ir)) {
        return kInvalid;
      }
      std::vector<u8> stream;
      int rc = Compress(t.image, ic, ir, &stream);
      if (rc != 0) return rc;
      const long sos = StartOfScan(stream);
      if (sos < 0) return kInvalid;
      // The cookie is everything before the scan, including SOI. Tiles with equal tables and size
      // share it, and each stores only the rest.
      std::vector<u8> cookie(stream.begin(), stream.begin() + sos);
      std::vector<u8> rest(stream.begin() + sos, stream.end());
      // The reader takes the stream in pairs after the cookie: an odd rest gets one fill
      // byte before the end marker.
      if (rest.size() % 2 == 1) rest.insert(rest.end() - 2, 0xFF);
      // Done after the padding, so exactly the two marker bytes go and the length stays even.
      if (t.dropEoi) rest.resize(rest.size() - 2);
      auto found = std::find(cookies.begin(), cookies.end(), cookie);
      // The index is taken before the push: for a new cookie, end minus begin is the place it is
      // about to get.
      e.cookie = static_cast<int>(found - cookies.begin());
      if (found == cookies.end()) cookies.push_back(cookie);
      // Every tile-sized image must share one cookie: the format keeps one per table set.
      if (ic == cols && ir == rows) {
        if (sharedJpegCookie < 0) sharedJpegCookie = e.cookie;
        if (e.cookie != sharedJpegCookie) return kInvalid;
        if (cookie.size() + rest.size() > cells) return kInvalid;
      }
      Out head(plan.bigEndian);
      // The cast keeps the bit pattern of a negative value, so -1 is stored as FFFF. These four
      // bytes precede the scan and follow the plan's byte order.
      head.U16(static_cast<u16>(t.scale));
      head.U16(static_cast<u16>(t.offset));
      e.data = head.Data();
      e.data.insert(e.data.end(), rest.begin(), rest.end());
    }
    // An explicit cookie replaces only the index written to the tile entry; the encoded data stays
    // as it is.
    if (t.cookie >= 0) e.cookie = t.cookie;
  }

  // Sectors and their tiles in ascending key order.
  std::map<std::pair<int, int>, std::vector<size_t>> sectors;
  for (size_t i = 0; i < plan.tiles.size(); ++i) {
    sectors[{plan.tiles[i].sectorLat, plan.tiles[i].sectorLon}].push_back(i);
  }
  for (auto& [key, list] : sectors) {
    std::sort(list.begin(), list.end(), [&](size_t a, size_t b) {
      const THiMapTile &x = plan.tiles[a], &y = plan.tiles[b];
      return std::make_pair(x.tileLat, x.tileLon) < std::make_pair(y.tileLat, y.tileLon);
    });
  }

  Out out(plan.bigEndian);
  out.Text("QK");
  out.Text(plan.bigEndian ? "BE" : "LE");
  out.Text("HGDB");
  out.Text("001");
  for (int i = 0; i < 4; ++i) out.U8(0);
  out.U8(0x1A);
  out.U8(plan.tilesPerSectorLon);
  out.U8(plan.tilesPerSectorLat);
  out.U16(plan.cellsPerTileLon);
  out.U16(plan.cellsPerTileLat);
  out.U8(plan.cellSizeLon);
  out.U8(plan.cellSizeLat);
  u32 cookieBytes = 0;
  for (const auto& c : cookies) cookieBytes += static_cast<u32>(c.size());
  // Sixteen signature bytes, eight of grid, three offsets, the cookie count, the cookie lengths
  // and the cookies. With the two fixed cookies alone this is 46; one sector with one tile then
  // puts the tile index at 56 and the data at 64.
  const u32 fixedEnd = 16 + 8 + 12 + 2 + 2 * static_cast<u32>(cookies.size()) + cookieBytes;
  const u32 sectorIndexOffset = fixedEnd;
  const u32 tileIndexBase = sectorIndexOffset + 2 + 8 * static_cast<u32>(sectors.size());
  const u32 tileDataBase = tileIndexBase + 8 * static_cast<u32>(plan.tiles.size());
  out.U32(sectorIndexOffset);
  out.U32(tileIndexBase);
  out.U32(tileDataBase);
  out.U16(static_cast<u32>(cookies.size()));
  for (const auto& c : cookies) out.U16(static_cast<u32>(c.size()));
  for (const auto& c : cookies) out.Bytes(c);

  THiMapLayout l;
  l.sectorIndexOffset = sectorIndexOffset;
  l.tileIndexBase = tileIndexBase;
  l.tileDataBase = tileDataBase;
  l.cookieCount = static_cast<u32>(cookies.size());
  l.tileEntry.assign(plan.tiles.size(), 0);
  l.tileData.assign(plan.tiles.size(), 0);
  l.tileDataSize.assign(plan.tiles.size(), 0);

  out.U16(static_cast<u32>(sectors.size()));
  // Counts bytes from the tile index base: after a first sector of three tiles, the second one
  // gets 24.
  u32 entryOffset = 0;
  for (const auto& [key, list] : sectors) {
    out.U8(static_cast<u32>(key.first));
    out.U8(static_cast<u32>(key.second));
    out.U16(static_cast<u32>(list.size()));
    out.U32(entryOffset);
    entryOffset += 8 * static_cast<u32>(list.size());
  }
  // Relative to the tile data base. The loop that appends the data must visit sectors and tiles in
  // this same order, or the offsets point at other tiles.
  u32 dataOffset = 0;
  for (const auto& [key, list] : sectors) {
    for (size_t i : list) {
      const THiMapTile& t = plan.tiles[i];
      l.tileEntry[i] = out.Size();
      const bool constant = t.kind == HiMapTileKind::kConstant;
      // Bit 0 marks a constant tile, the quality starts at bit 1 and the cookie fills bits 9 to
      // 15. Quality 3 with cookie 2 gives 6 + 1024 = 1030. A quality above 255 would run into the
      // cookie bits.
      const u32 flags = (constant ? 1u : 0u) | (static_cast<u32>(t.quality) << 1) |
                        (static_cast<u32>(encoded[i].cookie & 0x7F) << 9);
      out.U8(t.tileLat);
      out.U8(t.tileLon);
      out.U16(flags);
      if (constant) {
        // The height itself stands in the offset field; going through u16 leaves the upper half
        // zero for negative heights.
        out.U32(static_cast<u16>(t.constant));
      } else {
        out.U32(dataOffset);
        // A tile without data still gets the current offset in its entry, but its place and size
        // in the layout stay 0.
        if (!encoded[i].data.empty()) {
          l.tileData[i] = tileDataBase + dataOffset;
          l.tileDataSize[i] = static_cast<u32>(encoded[i].data.size());
        }
        dataOffset += static_cast<u32>(encoded[i].data.size());
      }
    }
  }
  for (const auto& [key, list] : sectors) {
    for (size_t i : list) out.Bytes(encoded[i].data);
  }
  l.size = out.Size();
  if (layout != nullptr) *layout = l;
  *bytes = std::move(out.Data());
  return 0;
}

// Writes beside the target and renames at the end, so a failed write leaves an existing file as it
// was. The result of fclose counts because buffered bytes may fail only then.
int HiMapWriteBytes(const std::vector<u8>& bytes, const std::string& path) {
  const std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (f == nullptr) return kOpen;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return kOpen;
  }
  return 0;
}

int HiMapWrite(const THiMapPlan& plan, const std::string& path, THiMapLayout* layout) {
  std::vector<u8> bytes;
  const int rc = HiMapBuild(plan, &bytes, layout);
  if (rc != 0) return rc;
  return HiMapWriteBytes(bytes, path);
}
