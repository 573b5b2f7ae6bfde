// Client for the service's sentence-recognition request: one short recording
// (a local WAV/MP3 file, its URL, or its bytes) goes out as one signed HTTPS
// POST, and the service's answer comes back as text, uninterpreted.
//
// Programs use Submit, which returns an outcome value and prints nothing:
//
//   OmbrelDictraApi client;
//   client.SetMessageSink({});  // refusals of the settings stay silent too
//   if (!client.SetOmbrelConfig(id, key, "8k", "1", "wav")) return 1;
//   OmbrelDictraOutcome outcome = client.Submit("test.wav");
//   if (!outcome.ok()) { std::cerr << outcome.message << "\n"; return 2; }
//   use(outcome.http_status, outcome.answer);
//
// SendVoiceData is the original call: 0 or -1, with the failure's message
// written to the client's message sink (standard output by default).
//
// No function here throws.
//
// Threads: one client is used by one thread at a time; only Cancel may be
// called from any thread while another runs a submission. Separate clients
// may submit from separate threads at once; nothing is shared between them.
// OmbrelDictraPool (ombrel_dictra/pool.h) runs many submissions at once.
#pragma once

// One concept a header, all of them here; a file may include just the one
// it uses (e.g. "ombrel_dictra/status.h").
#include "ombrel_dictra/abi.h"      // OMBREL_DICTRA_OUTCOME_2_1
#include "ombrel_dictra/client.h"   // OmbrelDictraApi
#include "ombrel_dictra/config.h"   // OmbrelDictraConfig
#include "ombrel_dictra/outcome.h"  // OmbrelDictraOutcome
#include "ombrel_dictra/pool.h"     // OmbrelDictraPool
#include "ombrel_dictra/retry.h"    // OmbrelDictraRetry
#include "ombrel_dictra/status.h"   // OmbrelDictraStatus, OmbrelDictraStatusName
#include "ombrel_dictra/timings.h"  // OmbrelDictraTimings
#include "ombrel_dictra_export.h"   // OMBREL_DICTRA_API
