/*
 * Turns a recording into pieces on demand: next() decodes a block at a time and pushes it into the
 * pause splitter until a piece comes out. Call open() first; until it succeeds there is no
 * splitter and next() returns false.
 */
#include "ombrel_dictra/piece_stream.h"

#include <optional>
#include <vector>

namespace ombrel_dictra {
namespace audio {

namespace {

// About a quarter of a second at 16 kHz per read: small enough that a piece
// is handed on soon after its pause ends.
constexpr std::size_t kBlockSamples = 4096;

}  // namespace

struct PieceStream::Impl {
    AudioDecoder decoder;
    std::optional<PauseSplitter> splitter;
    std::vector<std::int16_t> block = std::vector<std::int16_t>(kBlockSamples);
    bool finished = false;
    bool failed = false;
};

PieceStream::PieceStream() : impl_(std::make_unique<Impl>()) {}
PieceStream::~PieceStream() = default;
PieceStream::PieceStream(PieceStream&&) noexcept = default;
PieceStream& PieceStream::operator=(PieceStream&&) noexcept = default;

bool PieceStream::open(const std::string& path, unsigned target_rate, const SplitSettings& settings,
                       AudioError& error) {
    // A fresh Impl drops the decoder, queued pieces and flags of an earlier recording.
    impl_ = std::make_unique<Impl>();
    if (!impl_->decoder.open(path, target_rate, error)) return false;
    // Takes the rate the decoder reports, not the one asked for. A splitter that could not be set
    // up shows in next(), not here.
    impl_->splitter.emplace(impl_->decoder.output_rate(), settings);
    return true;
}

const AudioInfo& PieceStream::info() const { return impl_->decoder.info(); }

unsigned PieceStream::rate() const { return impl_->decoder.output_rate(); }

// Queued pieces go out before anything else is checked or read. False with an empty error means
// the end; a failure fills error once, and later calls return false with it cleared.
bool PieceStream::next(Piece& piece, AudioError& error) {
    error = AudioError{};
    Impl& s = *impl_;
    if (!s.splitter || s.failed) return false;
    for (;;) {
        if (s.splitter->next(piece)) return true;
        if (!s.splitter->ok()) {
            // It takes no more: what is left would be lost without a word.
            s.failed = true;
            error = {"InternalError", "the recording cannot be split (not enough memory)"};
            return false;
        }
        if (s.finished) return false;
        const long long got = s.decoder.read(s.block.data(), s.block.size(), error);
        if (got < 0) {
            s.failed = true;
            return false;
        }
        // Finishing may close a last piece, so the loop goes round again to fetch it; with none
        // left, the finished flag ends it.
        if (got == 0) {
            s.finished = true;
            s.splitter->finish();
            continue;
        }
        s.splitter->push(s.block.data(), static_cast<std::size_t>(got));
    }
}

long long PieceStream::decoded_ms() const {
    const unsigned rate = impl_->decoder.output_rate();
    // Multiplying first keeps the fraction of a second: 24000 samples at 16 kHz give 1500 ms.
    return rate == 0 ? 0 : impl_->decoder.samples_read() * 1000 / rate;
}

}  // namespace audio
}  // namespace ombrel_dictra
