// What became of a submission, and the status's name.
#pragma once

#include "ombrel_dictra_export.h"

// What became of one submission.
enum class OmbrelDictraStatus {
    Ok,               // an answer arrived (whatever its HTTP status); answer holds its body
    InvalidArgument,  // empty fileURI or audio, or a configuration that SetOmbrelConfig would refuse
    FileError,        // the recording cannot be read: missing, not a regular file, too large, short read, changed
    TransportError,   // no complete answer: connect, TLS verification, reset, partial answer, ...
    Timeout,          // no complete answer within the client's time limit (each attempt's)
    InternalError,    // no memory, no randomness, signing impossible
    Cancelled,        // Cancel (or the pool's CancelAll or destructor) stopped it
    AnswerTooLarge    // the answer passed SetMaxAnswerBytes; answer is empty
};

// The status's name, e.g. "TransportError"; "Unknown" for values out of range.
// A pointer to a static string: never freed, safe from any thread.
OMBREL_DICTRA_API const char* OmbrelDictraStatusName(OmbrelDictraStatus status);
