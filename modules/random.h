// Seedable combined Tausworthe generator (Tezuka and L'Ecuyer) with integer,
// real and Gaussian variates and an in-place shuffle. Single-threaded.
#pragma once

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

}  // namespace vq
