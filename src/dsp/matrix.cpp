// 1-based row-pointer matrices of doubles: allocators, Gauss-Jordan, products, sums and the
// straight-line fit of the navigation and the filters.
#include "dsp/matrix.h"

#include <cstdint>

#include "common/log.h"
#include "common/memory.h"
#include "common/os/os_math.h"
#include "common/result_codes.h"
#include "dsp/matrix_gauss_jordan.h"
#include "dsp/matrix_loops.h"

namespace {

// Lays 1-based row-pointer matrices over single memory blocks and runs the linear algebra on them.
// The layout functions work out a size or an element offset and share one helper that fills the
// row pointers, so rows follow each other without gaps. Most loops come from templates in the
// included headers, which get the per-element step as a function. The elimination entry points
// share one wrapper and differ in element type and log texts. Nothing is kept between calls.
constexpr u32 kMod = kQkMatrixLogModule;

// Byte count of a layout, or 0 when it does not fit the allocator's 32-bit size.
u32 FitU32(u64 bytes) { return bytes > 0xFFFFFFFFull ? 0u : static_cast<u32>(bytes); }

// Fills the row-pointer slots 1..rows of table so that m[i][1] is elements[(i - 1) x cols + 1],
// where elements points at the slot before the first element (m[1][0]).
template <typename T>
void QkMatrixLayRows(T** table, T* elements, int rows, int cols) {
  // With cols = 3, table[2] is elements + 3, so m[2][1] is elements[4], directly after m[1][3] at
  // elements[3]. Slot 0 stays unwritten. The index is widened before the multiplication so that a
  // large matrix does not overflow int.
  for (int i = 1; i <= rows; ++i) table[i] = elements + static_cast<std::ptrdiff_t>(i - 1) * cols;
}

}  // namespace

// Shifts the returned pointer so that v[nl] hits word 1 of the block. For nl = 3, nh = 5 the block
// has 4 words, v is block - 8, v[3] lies at byte 4 and v[5] at byte 12.
s32* ivector(int nl, int nh) {
  const s64 words = static_cast<s64>(nh) - nl + 2;
  const u32 bytes = (nh < nl) ? 0u : FitU32(static_cast<u64>(words) * 4u);
  void* block = nullptr;
  if (bytes == 0 || QkMemoryAllocateEx(&block, bytes, "DSP", "vector", __FILE__, __LINE__) != EQkOk) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "ivector", "aVm");
    return nullptr;
  }
  // v[nl] is the block's word 1; word 0 is the spare slot of the 1-based layout.
  const std::intptr_t v = reinterpret_cast<std::intptr_t>(block) + (1 - static_cast<std::intptr_t>(nl)) * 4;
  return reinterpret_cast<s32*>(v);
}

int free_ivector(s32* v, int nl, int) {
  if (v == nullptr) return EQkNullPointer;
  // Reverses the shift of ivector, so nl must be the value given there: with nl = 3 the block
  // starts 8 bytes after v.
  void* block = reinterpret_cast<void*>(reinterpret_cast<std::intptr_t>(v) +
                                        (static_cast<std::intptr_t>(nl) - 1) * 4);
  return QkMemoryFreeEx(&block, __FILE__, __LINE__);
}

TQkDMatrix dmatrix(int nrl, int nrh, int ncl, int nch) {
  const s64 rows = static_cast<s64>(nrh) - nrl + 1;
  const s64 cols = static_cast<s64>(nch) - ncl + 1;
  u32 bytes = 0;
  // Dimensions below 2^28 keep the element bytes under 2^59, so the 64-bit sum cannot wrap before
  // FitU32 judges it. A 2 x 3 matrix takes 3 x 8 + 8 + 48 = 80 bytes.
  if (nrl == 1 && ncl == 1 && rows >= 1 && cols >= 1 && rows < 0x10000000 && cols < 0x10000000)
    bytes = FitU32(static_cast<u64>(rows + 1) * sizeof(double*) + 8u +
                   static_cast<u64>(rows) * static_cast<u64>(cols) * 8u);
  void* block = nullptr;
  if (bytes == 0 || QkMemoryAllocateEx(&block, bytes, "DSP", "dmatrix", __FILE__, __LINE__) != EQkOk) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "dmatrix", "aVl");
    return nullptr;
  }
  auto* table = static_cast<double**>(block);
  // For 2 x 3 this is byte 24, the spare element; m[1][1] follows at byte 32 and m[2][3] fills the
  // last 8 bytes from 72.
  auto* elements = reinterpret_cast<double*>(static_cast<u8*>(block) + (rows + 1) * sizeof(double*));
  QkMatrixLayRows(table, elements, static_cast<int>(rows), static_cast<int>(cols));
  return table;
}

int free_dmatrix(TQkDMatrix m, int, int, int, int) {
  // The free call gets the address of this local copy, so the caller's pointer keeps its old value
  // and must not be used again.
  void* block = m;
  return QkMemoryFreeEx(&block, __FILE__, __LINE__);
}

namespace {

// Lays rows x cols elements of T into buffer: row pointers in the pointer slots 1..rows,
// elements from byte elementsByte on (that byte is m[1][0], never addressed).
template <typename T>
T** QkMatrixLayBuffer(int rows, int cols, void* buffer, std::ptrdiff_t elementsByte) {
  if (buffer == nullptr || rows < 1 || cols < 1 ||
      reinterpret_cast<std::uintptr_t>(buffer) % alignof(T*) != 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kMod, "dmatrix2", "aVk");
    return nullptr;
  }
  auto* table = static_cast<T**>(buffer);
  auto* elements = reinterpret_cast<T*>(static_cast<u8*>(buffer) + elementsByte);
  QkMatrixLayRows(table, elements, rows, cols);
  for (int i = 1; i <= rows; ++i) {
    if (table[i] == nullptr) {
      qkxlog_with_arguments(QKLOG_ERROR, kMod, "dmatrix2", "aVj,%i", i);
      return nullptr;
    }
  }
  return table;
}

}  // namespace

TQkDMatrix dmatrix2(int rows, int cols, void* buffer) {
  // For 2 x 3 the elements start at byte 64, m[1][1] at 72, and m[2][3] ends at 120, which equals
  // QkDMatrix2Size(2, 3).
  return QkMatrixLayBuffer<double>(rows, cols, buffer, 32 * static_cast<std::ptrdiff_t>(rows));
}

float** dmatrix2f(int rows, int cols, void* buffer) {
  // With 2 rows the pointer slots end at byte 24; elements is byte 20, so its entry 1 lands on 24.
  // Without the extra 4 bytes m[1][1] would overwrite half of the last pointer.
  return QkMatrixLayBuffer<float>(rows, cols, buffer, 8 * static_cast<std::ptrdiff_t>(rows) + 4);
}

s32** dmatrix2i(int rows, int cols, void* buffer) {
  return QkMatrixLayBuffer<s32>(rows, cols, buffer, 8 * static_cast<std::ptrdiff_t>(rows) + 4);
}

namespace {

// The log lines of one Gauss-Jordan entry point.
struct TQkGaussJordanLines {
  const char* function;
  const char* size;    // level 3, with n and m
  const char* memory;  // level 2
  const char* pivot;   // level 3
};

// Turns the way the shared solver ended into a log line and a result code. The failures all return
// the same code, so only the log tells them apart.
template <typename T>
int QkGaussJordanLogged(T** a, int n, T** b, int m, const TQkGaussJordanLines& lines) {
  switch (QkGaussJordanFullPivot(a, n, b, m)) {
    case EQkGaussJordanEnd::kOk: return EQkOk;
    case EQkGaussJordanEnd::kBadSize:
      qkxlog_with_arguments(QKLOG_WARNING, kMod, lines.function, "%s,%i,%i", lines.size, n, m);
      break;
    case EQkGaussJordanEnd::kNoMemory:
      qkxlog_with_arguments(QKLOG_ERROR, kMod, lines.function, "%s", lines.memory);
      break;
    case EQkGaussJordanEnd::kZeroPivot:
      qkxlog_with_arguments(QKLOG_WARNING, kMod, lines.function, "%s", lines.pivot);
      break;
  }
  return EQkGeneralError2;
}

}  // namespace

int gaussjD(TQkDMatrix a, int n, TQkDMatrix b, int m) {
  return QkGaussJordanLogged(a, n, b, m, {"gaussjD", "aZR", "aZQ", "aZP"});
}

int gaussjD2(TQkDMatrix a, int n, TQkDMatrix b, int m) {
  return QkGaussJordanLogged(a, n, b, m, {"gaussjD2", "aZA", "aZz", "aZy"});
}

int gaussjDf(float** a, int n, float** b, int m) {
  return QkGaussJordanLogged(a, n, b, m, {"gaussjDf", "aZK", "aZJ", "aZI"});
}

int gaussjDi(float** a, int n, float** b, int m) {
  return QkGaussJordanLogged(a, n, b, m, {"gaussjDi", "aZG", "aZF", "aZE"});
}

void MTransposeD(TQkDMatrix out, TQkDMatrix in, int r, int c) {
  if (r <= 0 || c <= 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kMod, "MTransposeD", "aZO,%i,%i", r, c);
    return;
  }
  QkMatrixTranspose(out, in, r, c);
}

namespace {
double AccumulateProduct(double sum, double x, double y) { return sum + x * y; }
double Same(double v) { return v; }
}  // namespace

void MMultD(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int r, int k, int kb, int c) {
  if (r <= 0 || k <= 0 || kb <= 0 || c <= 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kMod, "MMultD", "aZN,%i,%i,%i,%i", r, k, kb, c);
    return;
  }
  // kb goes no further than the size check and is not compared with k; b must hold at least k
  // rows.
  QkMatrixProduct<double>(out, a, b, 1, r, k, 1, c, AccumulateProduct, Same);
}

void MMultDwOffset(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int lastRow, int k, int,
                   int lastCol, s16 firstRow, s16 firstCol) {
  // Same kernel as MMultD, but starting at the caller's first row and column: firstRow = 2,
  // lastRow = 4 computes rows 2 to 4 only.
  QkMatrixProduct<double>(out, a, b, firstRow, lastRow, k, firstCol, lastCol, AccumulateProduct,
                          Same);
}

void MMultDrow(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int row, int c, int k, int n) {
  if (row < 1 || c <= 0 || k <= 0 || n <= 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kMod, "MMultDrow", "aZx,%i,%i,%i,%i", row, c, k, n);
    return;
  }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= c; ++j) out[n][j] = a[row][j] * b[j][i];
}

void MAddD(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int r, int c) {
  if (r <= 0 || c <= 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kMod, "MAddD", "aZL,%i,%i", r, c);
    return;
  }
  QkMatrixEach2(out, a, b, r, c, [](double x, double y) { return x + y; });
}

void MSubstructD(TQkDMatrix out, TQkDMatrix a, TQkDMatrix b, int r, int c) {
  if (r <= 0 || c <= 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kMod, "MSubstructD", "aZM,%i,%i", r, c);
    return;
  }
  QkMatrixEach2(out, a, b, r, c, [](double x, double y) { return x - y; });
}

void MzeroD(TQkDMatrix m, int r, int c) {
  QkMatrixEach1(m, m, r, c, [](double) { return 0.0; });
}

void MABSVALD(TQkDMatrix out, TQkDMatrix in, int r, int c) {
  // Negative zero and NaN do not compare below 0.0, so both pass through unchanged, while -2.5
  // becomes 2.5.
  QkMatrixEach1(out, in, r, c, [](double v) { return v < 0.0 ? QkMathAbs(v) : v; });
}

int polyfit2D_Dbl_Dtime(const double* t, const double* y, int n, double* a0, double* a1) {
  // Points that share one abscissa are refused: t = 2, 2 gives n x Stt - St^2 = 2 x 8 - 16 = 0.
  return QkMatrixLineFit(t, y, n, a0, a1) ? EQkOk : EQkGeneralError2;
}

int polyfit2D_Dbl(const s16* x, const double* y, int n, double* a0, double* a1) {
  return QkMatrixLineFit(x, y, n, a0, a1) ? EQkOk : EQkGeneralError2;
}

namespace {
template <typename X>
int QkMatrixLineValues(const X* x, double* out, int n, const double* a0, const double* a1) {
  if (x == nullptr || out == nullptr || a0 == nullptr || a1 == nullptr) return EQkInvalidArgument;
  // The coefficients are read through their pointers for each element, so out must not overlap
  // them. With a0 = 1 and a1 = 0.5, x = 4 gives 3.
  for (int i = 0; i < n; ++i) out[i] = *a0 + *a1 * static_cast<double>(x[i]);
  return EQkOk;
}
}  // namespace

int polyVal2D_Dbl(const s16* x, double* out, int n, const double* a0, const double* a1) {
  return QkMatrixLineValues(x, out, n, a0, a1);
}

int polyVal2D_Dbl_Dtime(const double* t, double* out, int n, const double* a0, const double* a1) {
  return QkMatrixLineValues(t, out, n, a0, a1);
}
