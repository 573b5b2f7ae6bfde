// SetEncodingThreads: the bound on the threads that encode one recording.
#include "client_impl.h"

namespace {
constexpr int kMostEncodingThreads = 64;
}  // namespace

bool OmbrelDictraApi::SetEncodingThreads(int n) {
    if (n < -1 || n > kMostEncodingThreads) return false;
    impl_->encoding_threads = n;
    return true;
}

int OmbrelDictraApi::EncodingThreads() const { return impl_->encoding_threads; }
