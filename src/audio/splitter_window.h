// The samples a pause splitter still needs, addressed by their place in the
// recording: appended at the end, dropped from the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrel_dictra {
namespace audio {

class SampleWindow {
public:
    void append(const std::int16_t* samples, std::size_t count);
    // Drops every sample before `sample` (nothing if it is at or before begin()).
    void drop_before(long long sample);
    // The sample at this place in the recording, in [begin(), end()); the
    // ones after it follow it in memory up to end().
    const std::int16_t* at(long long sample) const { return data_.data() + head_ + (sample - begin_); }

    long long begin() const { return begin_; }
    long long end() const { return begin_ + static_cast<long long>(size()); }
    std::size_t size() const { return data_.size() - head_; }

private:
    std::vector<std::int16_t> data_;
    std::size_t head_ = 0;  // data_[head_] is sample begin_
    long long begin_ = 0;
};

}  // namespace audio
}  // namespace ombrel_dictra
