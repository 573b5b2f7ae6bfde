// Outcome, Timings and RetryEvent: what a submission gives back, as Python
// objects over the library's own values.
#pragma once

#include <pybind11/pybind11.h>

#include "OmbrelDictraApi.h"

namespace ombrel_dictra_py {

// Python's Outcome: the library's value, moved in.
struct Outcome {
    OmbrelDictraOutcome value;
};

}  // namespace ombrel_dictra_py
