/*
 * Reads a recording piece by piece, submits each piece to the pool as a WAV of its own and joins
 * the answers into one transcript. The reading thread and the completions meet in one shared,
 * mutex-guarded state: a count of unanswered pieces, which holds the reader back, and the
 * stitcher, which takes answers in whatever order they come. A stop or a read failure ends the
 * reading only; what was already sent is still waited for, so the transcript keeps it.
 */
#include "ombrel_dictra/transcriber.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "ombrel_dictra/piece_stream.h"
#include "ombrel_dictra/wav_form.h"

namespace ombrel_dictra {
namespace audio {

namespace {

// What the completions share with the thread that reads the recording.
struct Sent {
    explicit Sent(AnswerFields fields) : stitcher(std::move(fields)) {}
    std::mutex mutex;
    std::condition_variable changed;
    Stitcher stitcher;
    std::size_t waiting = 0;  // sent and not answered
};

}  // namespace

TranscribeResult transcribe(const std::string& path, OmbrelDictraPool& pool, const OmbrelDictraConfig& config,
                            const TranscribeOptions& options) {
    TranscribeResult result;
    try {
        PieceStream stream;
        if (!stream.open(path, options.rate, options.split, result.failure)) return result;
        result.opened = true;
        result.info = stream.info();
        OmbrelDictraConfig piece_config = config;
        // Only 8000 Hz picks the 8k engine; every other rate goes out as 16k.
        piece_config.EngSerViceType = stream.rate() == 8000 ? "8k" : "16k";
        piece_config.SourceType = "1";
        piece_config.VoiceFormat = "wav";
        // By default one piece more than there are connections: 4 connections allow 5 unanswered
        // pieces.
        const std::size_t ahead = options.ahead > 0 ? options.ahead : static_cast<std::size_t>(pool.Connections()) + 1;
        // Shared with the completions, so that none can outlive what it
        // writes to, even if this function leaves early.
        auto sent = std::make_shared<Sent>(options.fields);
        std::size_t index = 0;
        Piece piece;
        for (;;) {
            // Looked at once a piece, before the next one is read.
            if (options.stop && options.stop->load()) {
                result.stopped = true;
                break;
            }
            AudioError error;
            if (!stream.next(piece, error)) {
                // An empty kind means the recording simply ended.
                if (!error.kind.empty()) result.failure = error;
                break;
            }
            {
                std::unique_lock<std::mutex> lock(sent->mutex);
                sent->changed.wait(lock, [&] { return sent->waiting < ahead; });
                // Counted before the submit: a completion that came first would take the unsigned
                // count below zero. The lock ends with this block, as the completion takes the
                // same mutex.
                ++sent->waiting;
            }
            std::string wav = mono_pcm16_wav(stream.rate(), piece.samples.data(), piece.samples.size());
            piece.samples = {};
            // The piece's place in the recording, from 0. It and the times are copied into the
            // completion because the next turn of the loop overwrites the piece.
            const std::size_t at = index++;
            const long long start = piece.start_ms, end = piece.end_ms;
            const bool forced = piece.forced;
            pool.SubmitAudio(std::move(wav), piece_config, [sent, at, start, end, forced](OmbrelDictraOutcome o) {
                std::lock_guard<std::mutex> lock(sent->mutex);
                sent->stitcher.add(at, start, end, forced, o);
                --sent->waiting;
                sent->changed.notify_all();
            });
        }
        result.audio_ms = stream.decoded_ms();
        std::unique_lock<std::mutex> lock(sent->mutex);
        // The number of pieces is known only now that reading is over. Answers still to come have
        // smaller indexes, so the stitcher goes on taking them.
        sent->stitcher.set_piece_count(index);
        sent->changed.wait(lock, [&] { return sent->waiting == 0; });
        result.transcript = sent->stitcher.result();
        if (!result.failure.kind.empty()) {
            result.transcript.ok = false;
            // The read failure goes before any failed pieces: at 65250 ms the text is the kind,
            // then "after 00:01:05.250: " and the message.
            const std::string at = "after " + clock_time(result.audio_ms) + ": ";
            const std::string why = result.failure.kind + ": " + at + result.failure.message;
            result.transcript.error = result.transcript.error.empty() ? why : why + "; " + result.transcript.error;
        }
    } catch (const std::bad_alloc&) {
        result.failure = {"InternalError", "not enough memory to transcribe the recording"};
        result.transcript.ok = false;
        result.transcript.error = "InternalError: not enough memory to transcribe the recording";
    }
    return result;
}

}  // namespace audio
}  // namespace ombrel_dictra
