// The in-memory body: the file read whole, base64-encoded in one piece and
// signed by the library's own signing, so that only the streaming differs
// from what the streamed body does.
#include "in_memory_body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "encrypt.h"
#include "internal/recording.h"
#include "internal/request_body.h"
#include "ombrel_files/positioned_read.h"
#include "ombrel_files/unique_fd.h"

namespace ombrel_test {

using namespace ombrel_dictra::internal;
namespace files = ombrel_dictra::files;

namespace {

// The kernel copies file data with "rep movsb", which runs at a third of its
// speed when the destination lies 8 to 31 bytes past the source modulo 4 KiB,
// and a large heap block's data starts 16 bytes into a page. Large files are
// therefore read through a page-aligned bounce buffer and appended from there
// (user-space memcpy has no such penalty, and appending spares the zero-fill
// of a resize). Smaller files, where a bounce buffer would cost more than it
// saves, are read in place.
constexpr std::size_t kBounceSize = std::size_t{1} << 20;
constexpr std::size_t kBounceFrom = 4 * kBounceSize;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Reads exactly size bytes into bytes, which has that capacity and is empty.
// False on a read error (its errno in error) or an early end of file (0).
bool read_whole(int fd, std::size_t size, std::string& bytes, int& error) {
    std::unique_ptr<char, FreeDeleter> bounce;
    if (size >= kBounceFrom) bounce.reset(static_cast<char*>(std::aligned_alloc(4096, kBounceSize)));
    if (!bounce) {
        bytes.resize(size);
        const files::ReadResult got = files::pread_up_to(fd, &bytes[0], size, 0);
        error = got.error;
        return got.error == 0 && got.bytes == size;
    }
    while (bytes.size() < size) {
        const std::size_t want = std::min(kBounceSize, size - bytes.size());
        const files::ReadResult got = files::pread_up_to(fd, bounce.get(), want, bytes.size());
        error = got.error;
        if (got.error != 0 || got.bytes != want) return false;
        bytes.append(bounce.get(), want);
    }
    return true;
}

}  // namespace

MaybeFailure read_recording(const std::string& path, std::string& data) {
    files::UniqueFd file;
    struct stat st {};
    if (MaybeFailure failed = open_recording(path, file, st)) return failed;
    const std::size_t size = static_cast<std::size_t>(st.st_size);

    std::string bytes;
    bool reserved = false;
    try {
        bytes.reserve(size);
        reserved = true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (!reserved)
        return make_failure(OmbrelDictraStatus::InternalError, "not enough memory for the file!",
                            path + ": " + std::to_string(size) + " bytes");
    int error = 0;
    if (!read_whole(file.get(), size, bytes, error))
        return file_failure("the file cannot be read whole!", path,
                            error != 0 ? system_reason(error) : "early end of file");
    // A file that grew after its size was taken would be sent cut short.
    char extra = 0;
    const files::ReadResult beyond = files::pread_up_to(file.get(), &extra, 1, size);
    if (beyond.bytes != 0 || beyond.error != 0)
        return file_failure("the file changed while it was read!", path, "it grew while it was read");

    data.swap(bytes);
    return std::nullopt;
}

MaybeFailure make_request_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& fileURI,
                               std::int64_t timestamp, const std::string& usrAudioKey, std::string& body,
                               const std::string* audio) {
    if (audio == nullptr && config.SourceType == "0")
        return make_url_body(config, host, fileURI, timestamp, usrAudioKey, body);
    if (audio == nullptr) {
        if (MaybeFailure failed = check_file_uri(fileURI)) return failed;
    }
    ParamMap mapReq =
        common_params(config, audio != nullptr ? std::string("1") : config.SourceType, timestamp, usrAudioKey);
    std::string recording;
    if (audio == nullptr) {
        if (MaybeFailure failed = read_recording(fileURI, recording)) return failed;
    }
    const std::string& bytes = audio != nullptr ? *audio : recording;
    if (MaybeFailure too_large = check_recording_size(bytes.size())) return too_large;
    mapReq.emplace("DataLen", std::to_string(bytes.size()));
    std::string data =
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
    // The raw bytes are done with before the large texts are built.
    std::string().swap(recording);
    mapReq.emplace("Data", std::move(data));
    return sign_into_body(std::move(mapReq), host, config.SecretKey, body);
}

}  // namespace ombrel_test
