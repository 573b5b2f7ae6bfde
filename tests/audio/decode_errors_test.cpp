// Files the decoder must refuse, each with the kind a program acts on and
// a message that says what the file is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "decode_fixtures.h"
#include "files.h"
#include "ombrel_dictra/wav_form.h"
#include "temp_dir.h"

namespace {

using namespace decode_test;

// A tone recording made by ffmpeg with the given output options.
fs::path make_tone(const fs::path& file, unsigned rate, const std::vector<std::string>& encode) {
    // ffmpeg applies options to the next file named after them, so the order is input, then encode
    // options, then output path. With -y an existing file is overwritten instead of being asked
    // about.
    std::vector<std::string> argv{ffmpeg(), "-v", "error", "-y"};
    for (const std::string& a : tone_input(rate, 2, 3.0)) argv.push_back(a);
    for (const std::string& a : encode) argv.push_back(a);
    argv.push_back(file.string());
    run_tool(argv);
    return file;
}

// Truncates the file in place and returns the same path, so the call can wrap make_tone. Whatever
// the format wrote at the front survives, including a header that still states the full length. An
// odd size rounds down.
fs::path cut_in_half(const fs::path& file) {
    fs::resize_file(file, fs::file_size(file) / 2);
    return file;
}

// One row of the table below. make runs inside the test body, not at registration, so it can write
// its fixture into that test's own directory; the path it returns is what gets decoded. kind must
// match whole, message only as a substring.
struct ErrorCase {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    const char* kind;
    const char* message;  // a part of it
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, RefusedWithKindAndReason) {
    const ErrorCase& c = GetParam();
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path file = c.make(dir.path());
    // run_tool reports a failed tool without stopping the test, and make cannot use ASSERT because
    // it returns a value. Stopping here keeps a missing fixture from being mistaken for a refusal
    // by the decoder.
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the fixture was not made";
    const Decoded d = decode_all(file);
    ASSERT_FALSE(d.ok);
    EXPECT_EQ(d.error.kind, c.kind) << d.error.message;
    EXPECT_NE(d.error.message.find(c.message), std::string::npos) << d.error.message;
}

// The last argument names each test after its case, as in
// Files/DecodeErrors.RefusedWithKindAndReason/missing. googletest needs these names to be unique
// and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Files, DecodeErrors,
    ::testing::Values(ErrorCase{"missing", [](const fs::path& dir) { return dir / "missing.wav"; }, "FileError",
                                "No such file"},
                      ErrorCase{"folder", [](const fs::path& dir) { return dir; }, "FileError", "not a regular file"},
                      ErrorCase{"zero_length",
                                [](const fs::path& dir) {
                                    ombrel_test::write_file(dir / "memo.m4a", "");
                                    return dir / "memo.m4a";
                                },
                                "EmptyAudio", "the file is empty"},
                      ErrorCase{"wav_without_samples",
                                [](const fs::path& dir) {
                                    // Built from a null pointer and a count of zero. It shares its
                                    // kind with the zero-length file, so only the message tells
                                    // the two apart.
                                    ombrel_test::write_file(dir / "silent.wav",
                                                            ombrel_dictra::audio::mono_pcm16_wav(16000, nullptr, 0));
                                    return dir / "silent.wav";
                                },
                                "EmptyAudio", "holds no samples"},
                      ErrorCase{"text_named_m4a",
                                [](const fs::path& dir) {
                                    // The name claims M4A but the bytes are plain text, so the
                                    // refusal has to come from the content and not the extension.
                                    ombrel_test::write_file(dir / "notes.m4a", "Shopping list:\n- milk\n- bread\n");
                                    return dir / "notes.m4a";
                                },
                                "NotAudio", "unknown format"},
                      // A script that names a real recording: FFmpeg would open the other
                      // file; the decoder reads the file it was given, and that is no recording.
                      ErrorCase{"concat_script_naming_a_recording",
                                [](const fs::path& dir) {
                                    // The recording has to exist and be playable: if the script
                                    // were followed, decoding would succeed and the case would
                                    // fail. Without it, following the script would also end in an
                                    // error.
                                    make_tone(dir / "real.wav", 16000, {"-c:a", "pcm_s16le"});
                                    ombrel_test::write_file(dir / "list.wav", "ffconcat version 1.0\nfile real.wav\n");
                                    return dir / "list.wav";
                                },
                                "NotAudio", "unknown format"},
                      ErrorCase{"video_without_audio",
                                [](const fs::path& dir) {
                                    // make_tone cannot serve here since it adds a tone to
                                    // everything it makes. The only input is a test picture, 2
                                    // seconds at 10 frames a second, so the file holds 20 frames
                                    // and no audio stream.
                                    run_tool({ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc=size=160x120:rate=10:d=2", "-c:v", "mpeg4",
                                              (dir / "clip.mp4").string()});
                                    return dir / "clip.mp4";
                                },
                                "NotAudio", "video without an audio track"},
                      ErrorCase{"wav_cut_short",
                                [](const fs::path& dir) {
                                    // 3 seconds of 16-bit stereo at 16000 Hz are 3 * 16000 * 2 * 2
                                    // = 192000 bytes of samples. About 96000 remain, while the
                                    // header still announces them all.
                                    return cut_in_half(make_tone(dir / "cut.wav", 16000, {"-c:a", "pcm_s16le"}));
                                },
                                "DecodeError", "cut short"},
                      ErrorCase{"flac_cut_short",  // found at the end of the read: the header's sample count
                                [](const fs::path& dir) {
                                    // The frames before the cut are intact, so samples come out
                                    // before the error does. decode_all leaves ok false for a
                                    // failed read just as for a failed open, so the same checks
                                    // apply.
                                    return cut_in_half(make_tone(dir / "cut.flac", 44100, {"-c:a", "flac"}));
                                },
                                "DecodeError", "cut short"},
                      ErrorCase{"m4a_cut_short",  // its index (at the end) is lost
                                [](const fs::path& dir) {
                                    // ffmpeg writes the index last unless told otherwise. Adding
                                    // "-movflags +faststart" would move it to the front, and this
                                    // case would no longer cover a lost index.
                                    return cut_in_half(make_tone(dir / "cut.m4a", 44100, {"-c:a", "aac"}));
                                },
                                "DecodeError", "damaged or cut short"},
                      ErrorCase{"m4a_common_encryption",
                                [](const fs::path& dir) {
                                    return make_tone(dir / "locked.m4a", 44100,
                                                     {"-c:a", "aac", "-encryption_scheme", "cenc-aes-ctr",
                                                      "-encryption_key", "00112233445566778899aabbccddeeff",
                                                      "-encryption_kid", "ffeeddccbbaa99887766554433221100"});
                                },
                                "DecodeError", "DRM-protected"},
                      ErrorCase{"m4a_store_protected",  // the 'drms' sample entry of the store's protected AAC
                                [](const fs::path& dir) {
                                    const fs::path file = make_tone(dir / "store.m4a", 44100, {"-c:a", "aac"});
                                    std::string bytes = ombrel_test::read_file(file);
                                    // The replacement is also four bytes long, so no box size or
                                    // sample offset in the file changes and only the entry's type
                                    // differs.
                                    const std::size_t entry = bytes.find("mp4a");
                                    // ASSERT would not compile in a lambda that returns a path.
                                    // The check on the next line keeps replace from throwing on
                                    // npos, and the failure recorded here ends the test before
                                    // decoding.
                                    EXPECT_NE(entry, std::string::npos);
                                    if (entry != std::string::npos) bytes.replace(entry, 4, "drms");
                                    ombrel_test::write_file(file, bytes);
                                    return file;
                                },
                                "DecodeError", "DRM-protected"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A FIFO is refused at once: no open may wait for a writer that never comes.
TEST(DecodeFifo, RefusedWithoutBlocking) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path fifo = dir.path() / "recording.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // std::launch::async forces a separate thread; a deferred task would not start until get, and
    // the wait below could not time it. The lambda refers to fifo, which is declared earlier and
    // so outlives the future.
    auto result = std::async(std::launch::async, [&] { return decode_all(fifo); });
    // The wait only bounds a broken decoder; a working one returns at once.
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The destructor of a future from std::async waits for its task, so leaving with the
        // reader still blocked would hang the test. O_NONBLOCK makes this open fail at once when
        // no reader is waiting, instead of blocking too.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open return
        if (writer >= 0) ::close(writer);
        FAIL() << "open blocked on a FIFO";
    }
    const Decoded d = result.get();
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error.kind, "FileError");
    EXPECT_NE(d.error.message.find("not a regular file"), std::string::npos) << d.error.message;
}

}  // namespace
