// Every internal seam at once. Transitional: new code includes the header of
// the one concept it uses; this umbrella stays only while files of the
// transport and the submission still include it.
#pragma once

#include "internal/audio_key.h"
#include "internal/connection.h"
#include "internal/failure.h"
#include "internal/one_shot_exchange.h"
#include "internal/recording.h"
#include "internal/request_body.h"
#include "internal/signing.h"
