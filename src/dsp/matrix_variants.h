// Float (names ending in f) and s32 (names ending in i) forms of the 1-based matrix algebra,
// kept for an integer least-squares path the engine does not run, with the diagonal helper
// and the text dump of a double matrix. Loops run i = 1..r, j = 1..c; sizes are not checked
// (a non-positive size does nothing); s32 sums and products wrap. Nothing here logs except
// DiagVec2Matrix.
#pragma once
#include "common/types.h"
#include "dsp/matrix.h"

void MTransposeDf(float** out, float** in, int r, int c);
void MTransposeDi(s32** out, s32** in, int r, int c);

// out (r x c) = a (r x k) x b (k x c); float sums from 0 (k <= 0 stores 0).
void MMultDf(float** out, float** a, float** b, int r, int k, int unused, int c);
// s32 product with 32-bit wrapping sums.
void MMultDi(s32** out, s32** a, s32** b, int r, int k, int unused, int c);
// out[i][j] = (sum_l (a[i][l] >> s) x b[l][j]) >> s, arithmetic shifts; the two are identical.
void MMultDii2(s32** out, s32** a, s32** b, int r, int k, int unused, int c, int s);
void MMultDi2(s32** out, s32** a, s32** b, int r, int k, int unused, int c, int s);
// Float out = sum a x (float) b, float sum.
void MMultDffi2(float** out, float** a, s32** b, int r, int k, int unused, int c);
// Float out = sum (float) a x b, float sum.
void MMultDfif(float** out, s32** a, float** b, int r, int k, int unused, int c);
// Float out = s x sum a x (float) b: float sum, scaled in double.
void MMultDffi(float** out, float** a, s32** b, int r, int k, int unused, int c, double s);
// Float out = s x s x sum (a x s x b), the sum formed in double.
void MMultDiif(float** out, s32** a, s32** b, int r, int k, int unused, int c, double s);

void MAddDf(float** out, float** a, float** b, int r, int c);
void MAddDi(s32** out, s32** a, s32** b, int r, int c);
void MSubstructDf(float** out, float** a, float** b, int r, int c);
void MSubstructDi(s32** out, s32** a, s32** b, int r, int c);
// Float out = ((float) a - b) / (float) d.
void MSubstructDfif(float** out, s32** a, float** b, int r, int c, int d);
// Element-wise absolute value (the most negative s32 stays itself, as on the target).
void MABSVALf(float** out, float** in, int r, int c);
void MABSVALi(s32** out, s32** in, int r, int c);

// Clears the dense n x n array out (4 x n x n bytes) and copies v[0..n-1] onto its diagonal.
// The clear's result (0); -6 after "aZH" (level 3) when the clear fails (a null out, n < 1).
int DiagVec2Matrix(const s32* v, int n, s32* out);

// Writes m (r x c) as text to folder + "\" + name + the number as four digits + ".txt": each
// element as "%f" and a tab, each row ended by a tab and a newline. The text goes to a
// temporary name first and replaces the file only when complete. 0 (also for a null m, which
// writes nothing); -12 when the file cannot be opened; -1 for a null folder or name or a
// failed write, the old file left in place.
int SaveDoubleMatrix(const char* folder, const char* name, int number, TQkDMatrix m, int r, int c);
