// The clock of the wizard's own repetitions: looking for a camera once a second for
// 30 s, asking a busy camera ten times a second apart.
//
// It is plat::clock() (which tests replace), unless the environment variable
// CORVANE_RETRY_CLOCK_SCALE names a factor from 2 to 1000: then these waits run that many
// times faster in real time. End-to-end tests of the whole program set it, so that "no
// camera" ends after its full bounded wait without 30 s of real time; the constants stay
// as they are. Nothing else of the program (the link library's time-outs, the copy) runs
// on this clock.
//
// Thread-safety: thread-safe (the variable is read once, on first use).
#pragma once

#include "platform/clock.h"

namespace corvane {

constexpr const char* kRetryClockScaleVariable = "CORVANE_RETRY_CLOCK_SCALE";

plat::Clock& RetryClock();

}  // namespace corvane
