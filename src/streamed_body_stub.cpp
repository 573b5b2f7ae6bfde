// Placeholder until streamed_body.cpp lands: a StreamedFileBody that refuses
// to prepare. Delete this file (and its line in CMakeLists.txt) when
// streamed_body.cpp is added.
#include "internal/streamed_body.h"

namespace ombrel_dictra {
namespace internal {

struct StreamedFileBody::State {
    MaybeFailure failure;
};
StreamedFileBody::StreamedFileBody() = default;
StreamedFileBody::~StreamedFileBody() = default;
MaybeFailure StreamedFileBody::prepare(const OmbrelDictraConfig&, const std::string&, const std::string&, std::int64_t,
                                       const std::string&) {
    return make_failure(OmbrelDictraStatus::InternalError, "not built\n");
}
std::uint64_t StreamedFileBody::size() const { return 0; }
std::size_t StreamedFileBody::read(char*, std::size_t) { return 0; }
MaybeFailure StreamedFileBody::rewind() { return std::nullopt; }
const MaybeFailure& StreamedFileBody::failure() const {
    static const MaybeFailure none;
    return none;
}

}  // namespace internal
}  // namespace ombrel_dictra
