/*
 * Gives Python the transcription of a recording and the writing of its segments as subtitles or as
 * a CSV table. A call of _transcribe converts and checks its arguments, registers a stop flag with
 * the pool and runs the library's transcription as a blocking call, so a bad argument raises
 * before the pool is touched. The result comes back wrapped in a Transcription. Its segments, like
 * segments made by hand in Python, go through subtitles(), which drives one SubtitleWriter from
 * header to last cue; the writer is also exposed by itself for callers who write as they go.
 */
#include <pybind11/stl.h>

#include <atomic>

#include "ombrel_dictra/segment_table.h"
#include "ombrel_dictra/subtitles.h"
#include "ombrel_dictra/transcriber.h"

#include "bindings.h"
#include "blocking.h"
#include "path_arg.h"
#include "pool.h"
#include "seconds.h"
#include "text.h"

namespace ombrel_dictra_py {

namespace {

namespace audio = ombrel_dictra::audio;

// Two things can fail separately: the recording may not open, and then failure says why, or it
// opens and the transcript itself is not ok. ok() needs both to have gone well, and error() looks
// at the opening first, since without it the transcript has nothing to tell.
struct Transcription {
    audio::TranscribeResult result;
    bool ok() const { return result.opened && result.transcript.ok; }
    // Gives the same "<kind>: <message>" shape that a failed Segment's error has when the
    // recording did not open; otherwise it passes on the transcript's own error text.
    std::string error() const {
        if (!result.opened) return result.failure.kind + ": " + result.failure.message;
        return result.transcript.error;
    }
};

// The limits arrive signed, so a negative one is still negative here and can be refused. Cast to
// std::size_t first, -1 would turn into the largest size there is and pass the test.
audio::CueSettings cue_settings(long max_line_chars, long max_lines) {
    if (max_line_chars < 1 || max_lines < 1) throw py::value_error("max_line_chars and max_lines must be at least 1");
    audio::CueSettings cue;
    cue.max_line_chars = static_cast<std::size_t>(max_line_chars);
    cue.max_lines = static_cast<std::size_t>(max_lines);
    return cue;
}

// Names are compared exactly, so "SRT" in capitals is refused, while "vtt" and "webvtt" choose the
// same format. Only the constructor of SubtitleWriter takes a name; the other subtitle functions
// pass the enum themselves.
audio::SubtitleFormat subtitle_format(const std::string& name) {
    if (name == "srt") return audio::SubtitleFormat::Srt;
    if (name == "vtt" || name == "webvtt") return audio::SubtitleFormat::WebVtt;
    throw py::value_error("the subtitle format must be \"srt\" or \"vtt\", not \"" + name + "\"");
}

// Builds a whole file in memory by running one writer over the segments in the order given. The
// writer is new for each call and lives through all the segments, so whatever it keeps between two
// of them belongs to this file alone. No segments give just the header.
std::string subtitles(audio::SubtitleFormat format, const std::vector<audio::Segment>& segments,
                      const audio::CueSettings& cue) {
    audio::SubtitleWriter writer(format, cue);
    // A WebVTT file has to begin with its WEBVTT line, so the header goes in before the first cue.
    std::string text = writer.header();
    for (const audio::Segment& segment : segments) text += writer.add(segment);
    return text;
}

// Maps the two accepted names to the enum and throws for the rest. "never" differs from an unknown
// name only in its message, which points to Client.submit; both raise ValueError.
audio::SplitMode split_mode(const std::string& split) {
    if (split == "auto") return audio::SplitMode::Auto;
    if (split == "pauses") return audio::SplitMode::Pauses;
    if (split == "never")
        throw py::value_error("split=\"never\" sends nothing here: send a short recording with Client.submit");
    throw py::value_error("split must be \"auto\" or \"pauses\", not \"" + split + "\"");
}

// An empty reason means the pointer is well formed; otherwise the reason becomes the text of the
// ValueError. Checking up front lets a mistyped pointer fail at once, not after pieces of the
// recording have been sent.
void check_pointer(const std::string& pointer) {
    const std::string why = audio::check_json_pointer(pointer);
    if (!why.empty()) throw py::value_error(why);
}

// Works in three stages: convert and check the arguments, register with the pool under the address
// of a local stop flag, then run the library's transcription until it returns or is interrupted.
// That address is what begin_pieces, interrupt_pieces and end_pieces have in common, so two
// transcriptions on one pool are told apart by their flags. Bad arguments throw; a recording that
// does not open comes back as a Transcription that is not ok.
Transcription transcribe(const py::object& path, PoolCore& pool, const std::string& split,
                         const py::object& max_piece_seconds, const py::object& min_pause_seconds,
                         const py::object& padding_seconds, unsigned rate, const std::string& text_pointer,
                         const std::string& error_pointer, long ahead) {
    // The path becomes plain bytes while the interpreter lock is still held, because the blocking
    // call below runs without the lock and must not touch Python objects.
    const std::string file = path_bytes(path);
    audio::TranscribeOptions options;
    options.split.mode = split_mode(split);
    options.split.max_piece_seconds = seconds_of(max_piece_seconds, "max_piece_seconds");
    options.split.min_pause_seconds = seconds_of(min_pause_seconds, "min_pause_seconds");
    options.split.padding_seconds = seconds_of(padding_seconds, "padding_seconds");
    // A limit of 1 is accepted and 0.5 is refused. The comparison is made on the converted value,
    // so the same rule holds for each form that seconds_of takes.
    if (options.split.max_piece_seconds < 1) throw py::value_error("max_piece_seconds must be at least 1");
    // This is a choice among three values, not the recording's own rate: passing a source's 44100
    // raises.
    if (rate != 0 && rate != 8000 && rate != 16000) throw py::value_error("rate must be 0, 8000 or 16000");
    options.rate = rate;
    check_pointer(text_pointer);
    check_pointer(error_pointer);
    options.fields.text_pointer = text_pointer;
    options.fields.error_pointer = error_pointer;
    // Tested while the number is still signed; after the cast to std::size_t, -1 would ask for an
    // enormous number of pieces ahead.
    if (ahead < 0) throw py::value_error("ahead must be 0 (the pool's connections + 1) or more");
    options.ahead = static_cast<std::size_t>(ahead);
    // Both options.stop and the pool are given the address of this local, so nothing may use that
    // address after this function has returned.
    std::atomic<bool> stop{false};
    options.stop = &stop;
    // Copied into a local, so the lambda below reads the settings without going back to the
    // PoolCore.
    const OmbrelDictraConfig config = pool.config();
    std::shared_ptr<OmbrelDictraPool> pieces = pool.begin_pieces(&stop);
    // Takes the stop flag off the pool on each way out, also when run_blocking leaves with an
    // exception such as KeyboardInterrupt. It is declared after stop and pieces and therefore
    // destroyed before them, so end_pieces still gets the address of a living flag. Moving it
    // above stop would break that.
    struct Ending {
        PoolCore& pool;
        std::atomic<bool>* stop;
        ~Ending() { pool.end_pieces(stop); }
    } ending{pool, &stop};
    Transcription done;
    // The first function does the work; the second is for interrupting it and names this call's
    // flag, so it is aimed at these pieces and not at whatever else the pool is doing.
    done.result = run_blocking([&] { return audio::transcribe(file, *pieces, config, options); },
                               [&] { pool.interrupt_pieces(&stop); });
    return done;
}

// Reads like "<Transcription failed segments=3 audio_ms=41000>". The count is the size of the
// whole list, so failed segments are in it too.
std::string repr(const Transcription& t) {
    std::string text = "<Transcription ";
    text += t.ok() ? "ok" : "failed";
    text += " segments=" + std::to_string(t.result.transcript.segments.size());
    text += " audio_ms=" + std::to_string(t.result.audio_ms) + ">";
    return text;
}

}  // namespace

// The classes are registered before the functions that hand them over, because pybind11 writes the
// signature into a function's help when it is defined, and a type not yet registered would show
// there under its C++ name. Segment comes first since nearly everything after it uses it.
void bind_audio(py::module_& m) {
    py::class_<audio::Segment>(m, "Segment", R"(A piece of a recording and what became of it.

start_ms and end_ms are in the recording's own timeline; text is what was
recognised (UTF-8), ok False with error ("<kind>: <message>") for a piece
that failed; attempts counts its requests, forced is True for a piece cut
at the longest length allowed rather than at a pause. Segments made by hand
feed the subtitle writers too.)")
        .def(py::init([](long long start_ms, long long end_ms, std::string text, bool ok, std::string error,
                         int attempts, bool forced) {
                 // Nothing ties the fields together: passing error does not make ok False, so a
                 // failed segment made by hand needs both.
                 audio::Segment s;
                 s.start_ms = start_ms;
                 s.end_ms = end_ms;
                 s.text = std::move(text);
                 s.ok = ok;
                 s.error = std::move(error);
                 s.attempts = attempts;
                 s.forced = forced;
                 return s;
             }),
             py::arg("start_ms"), py::arg("end_ms"), py::arg("text") = "", py::kw_only(), py::arg("ok") = true,
             py::arg("error") = "", py::arg("attempts") = 0, py::arg("forced") = false)
        .def_readwrite("start_ms", &audio::Segment::start_ms)
        .def_readwrite("end_ms", &audio::Segment::end_ms)
        .def_property(
            "text", [](const audio::Segment& s) { return utf8_text(s.text); },
            [](audio::Segment& s, std::string text) { s.text = std::move(text); })
        .def_readwrite("ok", &audio::Segment::ok)
        .def_property(
            "error", [](const audio::Segment& s) { return utf8_text(s.error); },
            [](audio::Segment& s, std::string error) { s.error = std::move(error); })
        .def_readwrite("attempts", &audio::Segment::attempts)
        .def_readwrite("forced", &audio::Segment::forced)
        .def("__repr__", [](const audio::Segment& s) {
            // Python's own repr quotes the text, as in "<Segment 0-1500 ms 'hello'>"; a failed
            // segment shows "failed: " and its error there instead.
            return "<Segment " + std::to_string(s.start_ms) + "-" + std::to_string(s.end_ms) + " ms " +
                   (s.ok ? std::string(py::repr(utf8_text(s.text))) : "failed: " + s.error) + ">";
        });

    // Python gets no constructor for this type; Transcription.info hands one out, and its fields
    // are read-only.
    py::class_<audio::AudioInfo>(m, "AudioInfo", R"(What the recording is, as its container and codec say.

format is short and lower case ("wav", "flac", "mp3", "aac", ...) and
describe a line for people ("aac 44100 Hz 2 ch"); rate and channels are the
source's; duration_ms is -1 when the container does not say. container and
codec are FFmpeg's names ("mov,mp4,m4a,3gp,3g2,mj2", "pcm_s16le"), bits the
bits a sample as stored for lossless codecs (0 for lossy ones), and
riff_format_tag a RIFF WAV's format tag (1 PCM, 3 float, 0xFFFE extensible;
0 for every other container).)")
        .def_readonly("format", &audio::AudioInfo::format, "short and lower case: \"wav\", \"flac\", \"mp3\", ...")
        .def_readonly("describe", &audio::AudioInfo::describe, "for people, e.g. \"aac 44100 Hz 2 ch\"")
        .def_readonly("rate", &audio::AudioInfo::rate, "the source's sample rate")
        .def_readonly("channels", &audio::AudioInfo::channels, "the source's channels")
        .def_readonly("duration_ms", &audio::AudioInfo::duration_ms, "-1 when the container does not say")
        .def_readonly("container", &audio::AudioInfo::container,
                      "FFmpeg's name for the container: \"wav\", \"ogg\", ...")
        .def_readonly("codec", &audio::AudioInfo::codec, "FFmpeg's codec name: \"pcm_s16le\", \"flac\", \"aac\", ...")
        .def_readonly("bits", &audio::AudioInfo::bits,
                      "bits a sample as stored, for lossless codecs (PCM, FLAC, ALAC); 0 for lossy ones")
        .def_readonly("riff_format_tag", &audio::AudioInfo::riff_format_tag,
                      "a RIFF WAV's format tag (1 PCM, 3 float, 0xFFFE extensible); 0 for every other container")
        .def("__repr__", [](const audio::AudioInfo& i) { return "<AudioInfo " + i.describe + ">"; });

    // Reading segments builds a new list of copies each time, so changing a Segment taken from it
    // leaves the transcription and its subtitles as they were. To write changed segments, pass the
    // list to srt() or webvtt().
    py::class_<Transcription>(m, "Transcription", R"(A recording's transcript, stitched from its pieces' answers.

ok is True when the recording was read to its end and every piece got a
2xx answer; text joins the ok pieces' texts, segments has one Segment per
piece in time order; error says what failed (the recording, or each failed
piece's times and reason). raise_for_status() raises TranscriptionError
unless ok; to_srt() and to_webvtt() give the subtitles of the segments.)")
        .def_property_readonly("ok", &Transcription::ok)
        .def_property_readonly("text", [](const Transcription& t) { return utf8_text(t.result.transcript.text); })
        .def_property_readonly("segments", [](const Transcription& t) { return t.result.transcript.segments; })
        .def_property_readonly("error", [](const Transcription& t) { return utf8_text(t.error()); })
        .def_property_readonly("attempts", [](const Transcription& t) { return t.result.transcript.attempts; })
        .def_property_readonly("audio_ms", [](const Transcription& t) { return t.result.audio_ms; })
        .def_property_readonly("info",
                               [](const Transcription& t) -> py::object {
                                   // A recording that did not open has no format to tell of, so
                                   // Python gets None and not an AudioInfo with nothing in it.
                                   if (!t.result.opened) return py::none();
                                   return py::cast(t.result.info);
                               })
        .def_property_readonly("opened", [](const Transcription& t) { return t.result.opened; })
        .def_property_readonly("stopped", [](const Transcription& t) { return t.result.stopped; })
        .def_property_readonly("failure_kind",
                               [](const Transcription& t) -> py::object {
                                   // An empty kind becomes None, so Python code can test for a
                                   // failure with "is None" and need not compare texts.
                                   if (t.result.failure.kind.empty()) return py::none();
                                   return py::str(t.result.failure.kind);
                               })
        .def(
            "to_srt",
            [](const Transcription& t, long max_line_chars, long max_lines) {
                // The settings are checked before the writer exists, so max_lines=0 raises
                // ValueError even for a transcription without segments.
                return subtitles(audio::SubtitleFormat::Srt, t.result.transcript.segments,
                                 cue_settings(max_line_chars, max_lines));
            },
            py::kw_only(), py::arg("max_line_chars") = 42, py::arg("max_lines") = 2, "The segments as an SRT file.")
        .def(
            "to_webvtt",
            [](const Transcription& t, long max_line_chars, long max_lines) {
                return subtitles(audio::SubtitleFormat::WebVtt, t.result.transcript.segments,
                                 cue_settings(max_line_chars, max_lines));
            },
            py::kw_only(), py::arg("max_line_chars") = 42, py::arg("max_lines") = 2, "The segments as a WebVTT file.")
        .def(
            "raise_for_status",
            [](py::object self) {
                // self is taken as a py::object so that the object returned, and the one given to
                // the exception, is the very Transcription the caller holds and not a copy. A call
                // can then be chained, as in t.raise_for_status().text.
                const Transcription& t = self.cast<const Transcription&>();
                if (!t.ok()) raise_python_error("TranscriptionError", t.error(), self);
                return self;
            },
            "Returns the transcription when ok; raises TranscriptionError otherwise.")
        .def("__repr__", &repr);

    // Everything after pool must be given by keyword. The three lengths are py::object parameters,
    // so their defaults arrive as Python floats and take the same way through seconds_of as a
    // caller's value.
    m.def("_transcribe", &transcribe, py::arg("path"), py::arg("pool"), py::kw_only(), py::arg("split") = "auto",
          py::arg("max_piece_seconds") = 30.0, py::arg("min_pause_seconds") = 0.5, py::arg("padding_seconds") = 0.2,
          py::arg("rate") = 0, py::arg("text_pointer") = "/result", py::arg("error_pointer") = "/error",
          py::arg("ahead") = 0);

    // Here the caller keeps the order that subtitles() keeps by itself: header() once at the
    // start, then add() for one segment after another on the same writer.
    py::class_<audio::SubtitleWriter>(m, "SubtitleWriter",
                                      R"(Subtitles written one segment at a time, as dictra writes them.

    writer = SubtitleWriter("srt")          # or "vtt"
    text = writer.header() + "".join(writer.add(s) for s in segments)

Each cue shows at most max_lines lines of at most max_line_chars characters;
a longer text gets several cues, its time divided between them. Failed
segments and segments without text give none. Segments go in time order.)")
        .def(py::init([](const std::string& format, long max_line_chars, long max_lines) {
                 // Both helpers may throw, and both finish before the writer is constructed, so a
                 // bad format name or limit leaves no half-made SubtitleWriter behind.
                 return audio::SubtitleWriter(subtitle_format(format), cue_settings(max_line_chars, max_lines));
             }),
             py::arg("format"), py::kw_only(), py::arg("max_line_chars") = 42, py::arg("max_lines") = 2)
        .def("header", &audio::SubtitleWriter::header, "What the file starts with: \"WEBVTT\\n\\n\", or \"\" for SRT.")
        .def("add", &audio::SubtitleWriter::add, py::arg("segment"),
             "The cues of one segment, each followed by a blank line; \"\" for none.");

    // pybind11 copies the Python list into a vector of Segments before the lambda runs, so the
    // caller's list stays unchanged. An empty list gives the bare SRT header.
    m.def(
        "srt",
        [](const std::vector<audio::Segment>& segments, long max_line_chars, long max_lines) {
            return subtitles(audio::SubtitleFormat::Srt, segments, cue_settings(max_line_chars, max_lines));
        },
        py::arg("segments"), py::kw_only(), py::arg("max_line_chars") = 42, py::arg("max_lines") = 2,
        "A whole SRT file of the segments (SubtitleWriter(\"srt\") over them).");
    m.def(
        "webvtt",
        [](const std::vector<audio::Segment>& segments, long max_line_chars, long max_lines) {
            return subtitles(audio::SubtitleFormat::WebVtt, segments, cue_settings(max_line_chars, max_lines));
        },
        py::arg("segments"), py::kw_only(), py::arg("max_line_chars") = 42, py::arg("max_lines") = 2,
        "A whole WebVTT file of the segments (SubtitleWriter(\"vtt\") over them).");
    // The header is written once and then one row follows for each segment, with no test of ok, so
    // failed segments are handed to the row writer as well.
    m.def(
        "segment_table",
        [](const std::vector<audio::Segment>& segments, const py::object& path) {
            // Converted once, before the loop, since the same name goes into each row.
            const std::string name = path_bytes(path);
            std::string table = audio::segment_table_header();
            for (const audio::Segment& segment : segments) table += audio::segment_table_row(name, segment);
            return py::bytes(table);
        },
        py::arg("segments"), py::arg("path") = "",
        R"(The segments as dictra's CSV segment table (RFC 4180, CRLF), one row each,
every row naming path; bytes, since a path need not be UTF-8.)");
}

}  // namespace ombrel_dictra_py
