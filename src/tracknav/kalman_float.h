// Single-precision primitives of the tracking Kalman filter on dense row-major float matrices
// (no padding, (i, j) at i x cols + j): gain, covariance update, covariance and state
// prediction, and the unused normal-matrix inverse. Scratch blocks come from the caller's work
// pad (nothing is released); the products follow a fixed order so results are repeatable.
#pragma once
#include "common/types.h"

// K (n x m) = P H' (H P H' + R)^-1 for P (n x n), H (m x n), R (m x m). 0; -3 when the pad
// cannot hold the scratch; the solver's result (negative, logged "aRN") for a singular
// innovation covariance. K is written only on success.
int QkKalmanGain(float* K, const float* P, const float* H, const float* R, u32 n, u32 m, u8* pad,
                 u32 padSize);
// P (n x n) = P - K H P for K (n x m), H (m x n). 0 (also for n = 0); -3 for a short pad, P
// unchanged.
int QkKalmanCovarianceUpdate(float* P, const float* K, const float* H, u32 n, u32 m, u8* pad,
                             u32 padSize);
// Pout (n x n) = F P F' + Q. 0; -3 for a short pad, Pout unchanged.
int QkKalmanPredicitonCovariance(float* Pout, const float* P, const float* F, const float* Q,
                                 u32 n, u8* pad, u32 padSize);
// xout (n) = F x. 0.
int QkKalmanPredicitonState(float* xout, const float* F, const float* x, u32 n);
// out (n x n) = (A' A)^-1 for A (rows x n). 0; -3 for a short pad; the solver's result
// (logged "d2a") when A' A is singular.
int QkInvProduct(float* out, const float* A, u32 n, u32 rows, u8* pad, u32 padSize);
// Pad bytes QkKalmanGain takes for n states and m rows (its three blocks, each rounded up to
// 8 bytes).
u32 QkKalmanGain_MEMSIZE(u32 n, u32 m);
// Pad bytes QkKalmanCovarianceUpdate takes for n states.
u32 QkKalmanCovarianceUpdate_MEMSIZE(u32 n);
