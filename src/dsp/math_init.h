// One-time start-up of the numerics kit, and its registration with the platform start-up
// (which sits below this kit and reaches it through a hook).
#pragma once

// Runs QkMathTrigInit, then QkMathFixedInit, then prepares the platform FFT of the 1024-point
// inverse transform (QkFftPlatformInit, whose failure only keeps the radix-4 path); the first
// failure's result, else 0. Called once during system initialisation, before any thread uses
// the kit.
int QkMathInit();
// Installs QkMathInit as the hook QkSystemInit calls last; 0. The engine calls it before
// QkSystemInit.
int QkMathInitRegister();
