// The local service's media path (GET /media/NAME) against outside request
// targets: the target's path is percent-decoded, and the name after
// "/media/" is looked up in a media directory made here, which holds two
// files, a subdirectory and symbolic links inside and out of it. A name
// found is always a regular file inside the directory, reached by a name of
// one path segment; a name holding "/", "\" or NUL, or "." or "..", is never
// allowed. Decoding never fails on a target it accepted before, and it
// gives as many bytes as the target has, less two for each escape.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "http_head.h"
#include "request_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path& media_dir() {
    static const fs::path dir = [] {
        char root[] = "/tmp/fuzz-media-XXXXXX";
        FUZZ_CHECK(::mkdtemp(root) != nullptr);
        const fs::path base = fs::canonical(root);
        fs::create_directory(base / "media");
        fs::create_directory(base / "media" / "sub");
        std::ofstream(base / "media" / "clip.wav") << "RIFF";
        std::ofstream(base / "media" / "a b%.mp3") << "ID3";
        std::ofstream(base / "media" / "sub" / "inner.wav") << "RIFF";
        std::ofstream(base / "secret.txt") << "outside";
        std::error_code ec;
        fs::create_symlink("clip.wav", base / "media" / "link.wav", ec);
        fs::create_symlink("../secret.txt", base / "media" / "out.txt", ec);
        return base / "media";
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string target(reinterpret_cast<const char*>(data), size);
    const auto path = dictra_local::decoded_path(target);
    if (!path) return 0;
    const std::string raw = target.substr(0, target.find('?'));
    std::size_t escapes = 0;
    for (std::size_t i = 0; (i = raw.find('%', i)) != std::string::npos; i += 3) ++escapes;
    FUZZ_CHECK(path->size() == raw.size() - 2 * escapes);
    if (path->rfind("/media/", 0) != 0) return 0;

    const std::string name = path->substr(7);
    fs::path file;
    const auto found = dictra_local::find_media_file(media_dir(), name, &file);
    const bool forbidden =
        name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
    if (forbidden) FUZZ_CHECK(found == dictra_local::MediaLookup::NotAllowed);
    if (found == dictra_local::MediaLookup::Found) {
        FUZZ_CHECK(!forbidden);
        FUZZ_CHECK(fs::is_regular_file(file));
        FUZZ_CHECK(file.parent_path() == media_dir());
    }
    if (name == "out.txt") FUZZ_CHECK(found == dictra_local::MediaLookup::NotAllowed);
    return 0;
}
