// Seedable combined Tausworthe generator (Tezuka and L'Ecuyer) with integer,
// real and Gaussian variates and an in-place shuffle. Single-threaded.
#pragma once

#include <cstdint>

namespace vq {

// The whole generator state; start (12345, 67890). Change it only through
// initrandom or setrangen2.
extern int I1;  // 31-bit component, below 2^31
extern int I2;  // 29-bit component, below 2^29

// One generator step; returns the raw value, 0 .. 2147483647.
int CombTaus();
// Uniform int in lo .. hi without modulo bias. Requires lo <= hi and at most
// 2147483647 values; otherwise prints
// "RANDOM::irand: Invalid range (lo .. hi).\n" and ends the process (-1).
int irand(int lo, int hi);
// Uniform double in [0, 1); one step.
double drand();
// Uniform float in [0, 1); one step. Raw values whose float product would
// round to 1.0f give the largest float below 1.0 instead.
float frand();
// Standard normal variate (Box-Muller, cosine branch); two steps. A raw
// value of 0 in the first step gives an infinite result.
double dgauss();
// Shuffles count elements of size bytes at base in place (Fisher-Yates,
// forward); count - 1 draws for count >= 2, none otherwise. size <= 0 draws
// but moves nothing.
void ShuffleMemory(void* base, int count, int size);
// Seeds the state from seed; 0 takes the calendar time and the process id.
void initrandom(int seed);
// Sets the state (a to the 31-bit, b to the 29-bit component, masked).
void setrangen2(int a, int b);
// Reads the state; setrangen2(a, b) with these values restores it exactly.
void getseeds2(int& a, int& b);

// ---- A generator of the caller's own ----------------------------------------
// The same generator with its state in a record the caller owns and passes
// to every draw, so that a module (the quantizer) draws reproducibly without
// touching the process-wide state above or being moved by its other users.
struct RandomState {
  uint32_t i1 = 12345;  // 31-bit component, 1 .. 2^31 - 1 once seeded
  uint32_t i2 = 67890;  // 29-bit component, 1 .. 2^29 - 1 once seeded
};

// Seeds state from any 32-bit seed, the same state every time, distinct
// states for distinct seeds, neither component ever 0 (a zero component
// stays 0 for ever). Seeds 1 .. 2^31 - 1 whose low 29 bits are not all ones
// give initrandom's state (i1 = seed, i2 = its complement's low 29 bits);
// the others (0, 2^31 and above, low 29 bits all ones) are mapped to states
// no such seed reaches. No clock, no process id.
void SeedRandomState(uint32_t seed, RandomState& state);
// The variates above, drawn from state: the same values, step for step, as
// the process-wide ones from the same two words.
int CombTaus(RandomState& state);
// As irand(lo, hi); an invalid range ends the process in the same way.
int irand(RandomState& state, int lo, int hi);
double drand(RandomState& state);
float frand(RandomState& state);
double dgauss(RandomState& state);
void ShuffleMemory(RandomState& state, void* base, int count, int size);

}  // namespace vq
