// The seam between the service and a speech recogniser: the service decodes
// a recording into mono 16-bit samples at the rate the engine asks for and
// hands them over whole. One engine object serves one request at a time; the
// service keeps as many as it has workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dictra_local {

// How a recognition ended.
enum class RecognitionOutcome {
    Done,     // the words are there
    Failed,   // the engine failed on these samples
    Stopped,  // keep_going() said no
};

class RecognitionEngine {
public:
    virtual ~RecognitionEngine() = default;

    // The sample rate, in Hz, of the samples recognise() takes.
    virtual unsigned sample_rate() const = 0;

    // The words spoken, lower case, single spaces; empty for silence.
    // keep_going() is asked before each piece of the work, none of which
    // takes more than a fraction of a second: once it says no (the client
    // has gone), the engine stops there and is ready for the next request.
    virtual RecognitionOutcome recognise(const std::vector<std::int16_t>& samples,
                                         const std::function<bool()>& keep_going, std::string* words) = 0;
};

// Makes one engine; on failure returns null with *error set. Called from
// several threads at once (the engines load side by side).
using EngineFactory = std::function<std::unique_ptr<RecognitionEngine>(std::string* error)>;

}  // namespace dictra_local
