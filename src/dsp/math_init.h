// One-time start-up of the numerics kit: the trigonometric tables, then the fixed-point ones.
#pragma once

// Runs QkMathTrigInit, then QkMathFixedInit; the first failure's result, else 0. Called once
// during system initialisation, before any thread uses the kit.
int QkMathInit();
