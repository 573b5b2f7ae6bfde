// The ABI tag of the functions that return OmbrelDictraOutcome.
//
// 2.1.0 added attempts and timings to the outcome. The tag gives every
// function that returns the larger outcome a name of its own, so that
// programs built against 2.0.x, which expect the smaller one, keep calling
// the 2.0 entry points (still in the library) instead of overrunning it.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define OMBREL_DICTRA_OUTCOME_2_1 __attribute__((abi_tag("ombrel_2_1")))
#else
#define OMBREL_DICTRA_OUTCOME_2_1
#endif
