#include "ombrel_dictra/audio_decoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "decode_formats.h"
#include "decode_handles.h"
#include "decode_input.h"
#include "ombrel_dictra/wav_form.h"
#include "ombrel_files/riff_chunks.h"

namespace ombrel_dictra {
namespace audio {

namespace {

using detail::av_error_text;

// A stream whose packets fail this often, with more failures than frames
// made, is refused; a damaged packet here and there is skipped.
constexpr int kBadPacketsTolerated = 16;

// FFmpeg writes warnings about odd files to standard error; the library
// prints nothing. The level is process-wide.
void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The recording is read through InputFile only: a container that names
// another file or a URL (a playlist, an external reference) gets nothing.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

bool has_video(const AVFormatContext& format) {
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream& stream = *format.streams[i];
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC))
            return true;
    }
    return false;
}

bool is_protected(const AVStream& stream) {
    return detail::is_protected_codec_tag(stream.codecpar->codec_tag) ||
           av_stream_get_side_data(&stream, AV_PKT_DATA_ENCRYPTION_INIT_INFO, nullptr) != nullptr ||
           av_dict_get(stream.metadata, "enc_key_id", nullptr, 0) != nullptr;  // Matroska's encrypted tracks
}

const AudioInfo kNoInfo{};

// Bits a sample as the file stores them, for lossless codecs; 0 otherwise.
unsigned stored_bits(const AVCodecParameters& parameters) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
    if (descriptor == nullptr || !(descriptor->props & AV_CODEC_PROP_LOSSLESS)) return 0;
    const int pcm = av_get_exact_bits_per_sample(parameters.codec_id);
    if (pcm > 0) return static_cast<unsigned>(pcm);
    return parameters.bits_per_raw_sample > 0 ? static_cast<unsigned>(parameters.bits_per_raw_sample) : 0;
}

}  // namespace

// Hidden: a nested class of an exported one would be exported with it.
struct __attribute__((visibility("hidden"))) AudioDecoder::Impl {
    ~Impl() { av_channel_layout_uninit(&in_layout); }

    bool open(const std::string& path, unsigned target_rate, AudioError& error);
    long long read(std::int16_t* out, std::size_t max, AudioError& error);

    bool fail(AudioError& error, AudioError why) {
        failure = why;
        error = std::move(why);
        return false;
    }
    bool refill(AudioError& error);
    bool send_next_packet(AudioError& error);
    bool skip_bad(int code, AudioError& error);
    bool convert(const AVFrame& frame, AudioError& error);
    bool make_resampler(const AVFrame& frame, AudioError& error);
    bool drain_resampler(AudioError& error);
    bool finish(AudioError& error);

    // Destroyed in reverse order: the format context reads through input.
    detail::InputFile input;
    detail::FormatPtr format;
    detail::CodecPtr codec;
    detail::PacketPtr packet;
    detail::FramePtr frame;
    detail::ResamplerPtr mixer;      // several channels to mono at their rate, before the resampler
    detail::ResamplerPtr resampler;  // to mono at out_rate
    const AVStream* stream = nullptr;

    AudioInfo info;
    unsigned out_rate = 0;
    bool opened = false;

    // What the resampler was made for; a frame of another kind makes a new one.
    int in_format = -1;
    int in_rate = 0;
    AVChannelLayout in_layout{};

    std::vector<float> mixed;    // one frame mixed down, for the resampler
    std::vector<float> pending;  // converted, not yet read: one frame's worth
    std::size_t pending_at = 0;
    bool input_done = false;  // the decoder has every packet
    bool finished = false;    // decoder and resampler drained
    long long source_samples = 0;
    long long samples_made = 0;
    long long samples_read = 0;
    int frames = 0;
    int bad_packets = 0;
    std::string last_bad;
    // The length the container gives, when it is exact (not from the bit
    // rate), and how much less a lossy codec may deliver.
    long long expected_samples = -1;
    long long allowed_shortfall = 0;
    std::optional<AudioError> failure;  // once failed, every read says so
};

bool AudioDecoder::Impl::open(const std::string& path, unsigned target_rate, AudioError& error) {
    if (target_rate != 0 && target_rate != 8000 && target_rate != 16000)
        return fail(error, {"DecodeError", "output rate " + std::to_string(target_rate) + " Hz: 8000 or 16000 only"});
    quiet_ffmpeg();
    if (!input.open(path, error)) return fail(error, error);
    if (input.size() == 0) return fail(error, {"EmptyAudio", "the file is empty"});

    // The content alone decides the format: the file's name is not given,
    // so a text file named .m4a is not taken for a damaged MP4.
    const AVInputFormat* container = nullptr;
    const int probed = av_probe_input_buffer2(input.io(), &container, "", nullptr, 0, 0);
    if (probed < 0 && probed != AVERROR_INVALIDDATA && probed != AVERROR_EOF)
        return fail(error, {"FileError", "cannot read " + path + ": " + av_error_text(probed)});
    if (probed < 0 || container == nullptr) return fail(error, {"NotAudio", "unknown format"});
    if (!detail::is_recording_container(*container))
        return fail(error, {"NotAudio", std::string("unknown format (not a recording: ") + container->long_name + ")"});

    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return fail(error, {"DecodeError", "out of memory"});
    raw->pb = input.io();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = refuse_nested_open;
    // FFmpeg looks for another codec inside a 16-bit PCM WAV in its first
    // 32 packets, probing every demuxer over them again and again, which
    // costs many times the header's reading (bench/README.md, "One decoding
    // path"). One packet is enough to catch an S/PDIF or MP3 stream labelled
    // as PCM.
    if (detail::is_wav_container(*container)) raw->max_probe_packets = 1;
    const int opened_input = avformat_open_input(&raw, "", container, nullptr);  // frees raw on failure
    if (opened_input < 0)
        return fail(error, {"DecodeError", std::string("damaged or cut short: cannot read the ") +
                                               container->long_name + " header (" + av_error_text(opened_input) + ")"});
    format.reset(raw);
    if (detail::is_wav_container(*container)) {
        const std::int64_t data_end = files::wave_data_end(input.bytes());
        if (data_end > input.size())
            return fail(error,
                        {"DecodeError", "the recording is cut short: its WAV header gives " + std::to_string(data_end) +
                                            " bytes, the file holds " + std::to_string(input.size())});
    }
    const int found = avformat_find_stream_info(format.get(), nullptr);
    if (found < 0)
        return fail(error, {"DecodeError", std::string("damaged or cut short: cannot read the ") +
                                               container->long_name + " streams (" + av_error_text(found) + ")"});

    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return fail(error, {"NotAudio", has_video(*format) ? "video without an audio track" : "no audio track"});
    stream = format->streams[index];
    const AVCodecParameters& parameters = *stream->codecpar;
    info.format = detail::format_name(*container, parameters);
    info.container = container->name;
    info.codec = avcodec_get_name(parameters.codec_id);
    // FFmpeg reads an extensible header's subformat as the codec and keeps
    // no trace of the header's own tag.
    if (detail::is_wav_container(*container)) info.riff_format_tag = files::wave_format_tag(input.bytes());
    if (is_protected(*stream))
        return fail(error, {"DecodeError", "DRM-protected: the " + info.format + " audio is encrypted"});
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
    }

    info.rate = parameters.sample_rate > 0 ? static_cast<unsigned>(parameters.sample_rate) : 0;
    info.channels = parameters.ch_layout.nb_channels > 0 ? static_cast<unsigned>(parameters.ch_layout.nb_channels) : 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        info.duration_ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        info.duration_ms = format->duration / (AV_TIME_BASE / 1000);
    info.describe = info.format + " " + std::to_string(info.rate) + " Hz " + std::to_string(info.channels) + " ch";
    info.bits = stored_bits(parameters);
    if (info.rate == 0 || info.channels == 0)
        return fail(error, {"DecodeError", "the " + info.format + " audio gives no sample rate or no channels"});
    out_rate = target_rate != 0 ? target_rate : info.rate <= 8000 ? 8000 : 16000;

    // The container's own length is the track's when the track is alone
    // (Matroska and WebM give no track lengths).
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
    const bool stream_length = stream->duration != AV_NOPTS_VALUE && stream->duration > 0;
    const bool alone_length = format->nb_streams == 1 && format->duration != AV_NOPTS_VALUE && format->duration > 0;
    if ((stream_length || alone_length) && format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        expected_samples =
            stream_length ? av_rescale_q(stream->duration, stream->time_base, AVRational{1, parameters.sample_rate})
                          : av_rescale(format->duration, parameters.sample_rate, AV_TIME_BASE);
        // Lossy codecs: priming and padding the container counts or not.
        if (descriptor == nullptr || !(descriptor->props & AV_CODEC_PROP_LOSSLESS))
            allowed_shortfall = expected_samples / 100 + parameters.sample_rate / 10;
    }

    const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
    if (decoder == nullptr)
        return fail(error,
                    {"DecodeError", "no decoder for " + std::string(avcodec_get_name(parameters.codec_id)) + " audio"});
    codec.reset(avcodec_alloc_context3(decoder));
    packet.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    if (!codec || !packet || !frame) return fail(error, {"DecodeError", "out of memory"});
    const int copied = avcodec_parameters_to_context(codec.get(), &parameters);
    if (copied < 0) return fail(error, {"DecodeError", "cannot decode the " + info.format + " audio"});
    codec->pkt_timebase = stream->time_base;
    codec->thread_count = 1;  // one recording a thread; a pool decodes many at once
    const int ready = avcodec_open2(codec.get(), decoder, nullptr);
    if (ready < 0)
        return fail(error,
                    {"DecodeError", "cannot decode the " + info.format + " audio (" + av_error_text(ready) + ")"});

    // The first samples now: a recording that holds none, or that no packet
    // of decodes, is refused here rather than at the first read.
    if (!refill(error)) return false;
    if (pending.empty()) return fail(error, {"EmptyAudio", "the recording holds no samples"});
    opened = true;
    return true;
}

long long AudioDecoder::Impl::read(std::int16_t* out, std::size_t max, AudioError& error) {
    if (failure) {
        error = *failure;
        return -1;
    }
    if (out == nullptr && max > 0) {
        error = {"DecodeError", "no room for the samples"};
        return -1;
    }
    std::size_t n = 0;
    while (n < max) {
        if (pending_at < pending.size()) {
            const std::size_t take = std::min(max - n, pending.size() - pending_at);
            for (std::size_t i = 0; i < take; ++i) out[n + i] = to_pcm16(pending[pending_at + i]);
            n += take;
            pending_at += take;
            continue;
        }
        if (finished) break;
        if (!refill(error)) {
            if (n == 0) return -1;
            break;  // these samples first; the next read reports the failure
        }
    }
    samples_read += static_cast<long long>(n);
    return static_cast<long long>(n);
}

// Replaces the read-out pending samples with the next frame's, or drains
// everything at the end.
bool AudioDecoder::Impl::refill(AudioError& error) {
    pending.clear();
    pending_at = 0;
    while (pending.empty() && !finished) {
        const int got = avcodec_receive_frame(codec.get(), frame.get());
        if (got == 0) {
            ++frames;
            source_samples += frame->nb_samples;
            const bool converted = convert(*frame, error);
            av_frame_unref(frame.get());
            if (!converted) return false;
        } else if (got == AVERROR(EAGAIN)) {
            if (!send_next_packet(error)) return false;
        } else if (got == AVERROR_EOF) {
            if (!finish(error)) return false;
        } else if (!skip_bad(got, error)) {
            return false;
        }
    }
    return true;
}

bool AudioDecoder::Impl::send_next_packet(AudioError& error) {
    if (input_done) return fail(error, {"DecodeError", "the " + info.format + " decoder stalled"});
    for (;;) {
        const int got = av_read_frame(format.get(), packet.get());
        if (got == AVERROR_EOF) {
            input_done = true;
            avcodec_send_packet(codec.get(), nullptr);  // drain: receive_frame ends with AVERROR_EOF
            return true;
        }
        if (got < 0) return fail(error, {"DecodeError", "damaged or cut short (" + av_error_text(got) + ")"});
        if (packet->stream_index != stream->index) {
            av_packet_unref(packet.get());
            continue;
        }
        const bool encrypted = av_packet_get_side_data(packet.get(), AV_PKT_DATA_ENCRYPTION_INFO, nullptr) != nullptr;
        const int sent = encrypted ? 0 : avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        if (encrypted) return fail(error, {"DecodeError", "DRM-protected: the " + info.format + " audio is encrypted"});
        if (sent == 0) return true;
        if (!skip_bad(sent, error)) return false;
    }
}

bool AudioDecoder::Impl::skip_bad(int code, AudioError& error) {
    if (code == AVERROR(ENOMEM)) return fail(error, {"DecodeError", "out of memory"});
    ++bad_packets;
    last_bad = av_error_text(code);
    if (bad_packets > kBadPacketsTolerated && bad_packets > frames)
        return fail(error, {"DecodeError", "cannot decode the " + info.format + " audio (" + last_bad + ")"});
    return true;
}

namespace {

// A layout FFmpeg knows is mixed down by it (the LFE left out, the others
// at their levels); channels without one are averaged. With `to_rate`
// other than the source's, soxr resamples too.
detail::ResamplerPtr make_converter(const AVFrame& source, int to_rate) {
    const int channels = source.ch_layout.nb_channels;
    for (bool average = source.ch_layout.order != AV_CHANNEL_ORDER_NATIVE;; average = true) {
        SwrContext* raw = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        // (FFmpeg 5.1 takes the layouts by non-const pointer; it copies them.)
        const int made = swr_alloc_set_opts2(
            &raw, &mono, AV_SAMPLE_FMT_FLT, to_rate, const_cast<AVChannelLayout*>(&source.ch_layout),
            static_cast<AVSampleFormat>(source.format), source.sample_rate, 0, nullptr);
        detail::ResamplerPtr converter(raw);
        if (made < 0 || !converter) return nullptr;
        // soxr at its high quality (dictra's own converter's), and the mix
        // scaled to full scale whatever the source's sample format: FFmpeg
        // leaves a float source's mix unscaled (stereo at +3 dB) otherwise.
        av_opt_set(raw, "resampler", "soxr", 0);
        av_opt_set_double(raw, "precision", 20, 0);
        av_opt_set_double(raw, "rematrix_maxval", 1.0, 0);
        if (average) {
            const std::vector<double> weights(static_cast<std::size_t>(channels), 1.0 / channels);
            swr_set_matrix(raw, weights.data(), channels);
        }
        if (swr_init(raw) >= 0) return converter;
        if (average) return nullptr;
    }
}

}  // namespace

bool AudioDecoder::Impl::make_resampler(const AVFrame& source, AudioError& error) {
    const int channels = source.ch_layout.nb_channels;
    // libswresample resamples every channel before it mixes them down when
    // the rate falls (its order test divides channel counts as integers), so
    // a stereo source would cost soxr twice: several channels are mixed
    // down at their own rate first, and soxr resamples the one mono channel.
    const bool mix_first = channels > 1 && source.sample_rate != static_cast<int>(out_rate);
    mixer.reset();
    if (mix_first) {
        mixer = make_converter(source, source.sample_rate);
        AVFrame mono{};
        mono.format = AV_SAMPLE_FMT_FLT;
        mono.sample_rate = source.sample_rate;
        mono.ch_layout = AV_CHANNEL_LAYOUT_MONO;
        if (mixer) resampler = make_converter(mono, static_cast<int>(out_rate));
    } else {
        resampler = make_converter(source, static_cast<int>(out_rate));
    }
    if (!resampler || (mix_first && !mixer))
        return fail(error, {"DecodeError", "cannot convert the " + info.format + " audio (" + std::to_string(channels) +
                                               " channels at " + std::to_string(source.sample_rate) + " Hz)"});
    in_format = source.format;
    in_rate = source.sample_rate;
    av_channel_layout_uninit(&in_layout);
    if (av_channel_layout_copy(&in_layout, &source.ch_layout) < 0) return fail(error, {"DecodeError", "out of memory"});
    return true;
}

bool AudioDecoder::Impl::convert(const AVFrame& source, AudioError& error) {
    if (!resampler || source.format != in_format || source.sample_rate != in_rate ||
        av_channel_layout_compare(&source.ch_layout, &in_layout) != 0) {
        if (resampler && !drain_resampler(error)) return false;  // the old kind's tail first
        if (!make_resampler(source, error)) return false;
    }
    const std::uint8_t* const* in = source.extended_data;
    int in_samples = source.nb_samples;
    const std::uint8_t* mixed_in[1] = {nullptr};
    if (mixer) {
        // At the same rate the mix-down keeps nothing back: a sample out for each in.
        mixed.resize(static_cast<std::size_t>(in_samples));
        std::uint8_t* mixed_out[] = {reinterpret_cast<std::uint8_t*>(mixed.data())};
        const int got = swr_convert(mixer.get(), mixed_out, in_samples,
                                    const_cast<const std::uint8_t**>(source.extended_data), in_samples);
        if (got < 0) return fail(error, {"DecodeError", "cannot convert the " + info.format + " audio"});
        mixed_in[0] = reinterpret_cast<const std::uint8_t*>(mixed.data());
        in = mixed_in;
        in_samples = got;
    }
    const int room = swr_get_out_samples(resampler.get(), in_samples);
    if (room < 0) return fail(error, {"DecodeError", "cannot convert the " + info.format + " audio"});
    const std::size_t at = pending.size();
    pending.resize(at + static_cast<std::size_t>(room));
    std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(pending.data() + at)};
    const int made = swr_convert(resampler.get(), out, room, const_cast<const std::uint8_t**>(in), in_samples);
    if (made < 0) return fail(error, {"DecodeError", "cannot convert the " + info.format + " audio"});
    pending.resize(at + static_cast<std::size_t>(made));
    samples_made += made;
    return true;
}

bool AudioDecoder::Impl::drain_resampler(AudioError& error) {
    for (;;) {
        const int room = swr_get_out_samples(resampler.get(), 0);
        if (room <= 0) return true;
        const std::size_t at = pending.size();
        pending.resize(at + static_cast<std::size_t>(room));
        std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(pending.data() + at)};
        const int made = swr_convert(resampler.get(), out, room, nullptr, 0);
        if (made < 0) return fail(error, {"DecodeError", "cannot convert the " + info.format + " audio"});
        pending.resize(at + static_cast<std::size_t>(made));
        samples_made += made;
        if (made == 0) return true;
    }
}

bool AudioDecoder::Impl::finish(AudioError& error) {
    if (resampler && !drain_resampler(error)) return false;
    finished = true;
    if (source_samples == 0 && bad_packets > 0)
        return fail(error, {"DecodeError", "cannot decode the " + info.format + " audio (" + last_bad + ")"});
    if (expected_samples > 0 && source_samples < expected_samples - allowed_shortfall)
        return fail(error, {"DecodeError", "the recording is cut short: " + std::to_string(source_samples) + " of " +
                                               std::to_string(expected_samples) + " samples"});
    if (samples_made == 0) return fail(error, {"EmptyAudio", "the recording holds no samples"});
    return true;
}

AudioDecoder::AudioDecoder() = default;
AudioDecoder::~AudioDecoder() = default;
AudioDecoder::AudioDecoder(AudioDecoder&& other) noexcept = default;
AudioDecoder& AudioDecoder::operator=(AudioDecoder&& other) noexcept = default;

bool AudioDecoder::open(const std::string& path, unsigned target_rate, AudioError& error) {
    try {
        impl_.reset();  // the earlier file's handles go first
        impl_ = std::make_unique<Impl>();
        return impl_->open(path, target_rate, error);
    } catch (const std::exception&) {
        error = {"DecodeError", "out of memory"};
        if (impl_) impl_->failure = error;
        return false;
    }
}

const AudioInfo& AudioDecoder::info() const { return impl_ ? impl_->info : kNoInfo; }

unsigned AudioDecoder::output_rate() const { return impl_ ? impl_->out_rate : 0; }

long long AudioDecoder::read(std::int16_t* out, std::size_t max, AudioError& error) {
    if (!impl_ || !impl_->opened) {
        error = impl_ && impl_->failure ? *impl_->failure : AudioError{"DecodeError", "no recording is open"};
        return -1;
    }
    try {
        return impl_->read(out, max, error);
    } catch (const std::exception&) {
        error = {"DecodeError", "out of memory"};
        impl_->failure = error;
        return -1;
    }
}

long long AudioDecoder::samples_read() const { return impl_ ? impl_->samples_read : 0; }

}  // namespace audio
}  // namespace ombrel_dictra
