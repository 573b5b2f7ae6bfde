#include "splitter_window.h"

#include <algorithm>

namespace ombrel_dictra {
namespace audio {

namespace {

constexpr std::size_t kLeastMove = 1 << 15;

}  // namespace

void SampleWindow::append(const std::int16_t* samples, std::size_t count) {
    data_.insert(data_.end(), samples, samples + count);
}

void SampleWindow::drop_before(long long sample) {
    if (sample <= begin_) return;
    const std::size_t n = static_cast<std::size_t>(std::min(sample, end()) - begin_);
    head_ += n;
    begin_ += static_cast<long long>(n);
    // Moved down once the dropped part outgrows the kept one (and a few
    // frames): each sample moves about once, and the vector's capacity stays
    // about twice the window.
    if (head_ > std::max(size(), kLeastMove)) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

}  // namespace audio
}  // namespace ombrel_dictra
