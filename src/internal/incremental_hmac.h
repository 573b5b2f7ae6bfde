// HMAC-SHA1 fed piece by piece, for a sign string that is never whole in
// memory; it holds the key only while it lives.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace ombrel_dictra {
namespace internal {

class IncrementalHmac {
public:
    // False when OpenSSL cannot set the HMAC up.
    bool start(const std::string& key);
    bool feed(const char* p, std::size_t n) {
        return EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(p), n) == 1;
    }
    bool feed(const std::string& s) { return feed(s.data(), s.size()); }
    // This HMAC becomes a copy of other, which goes on unchanged.
    bool copy_of(const IncrementalHmac& other) {
        ctx_.reset(EVP_MAC_CTX_dup(other.ctx_.get()));
        return ctx_ != nullptr;
    }
    bool finish(unsigned char (&mac)[20]) {
        std::size_t len = 0;
        return EVP_MAC_final(ctx_.get(), mac, &len, sizeof mac) == 1 && len == sizeof mac;
    }

private:
    struct CtxFree {
        void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx_;
};

}  // namespace internal
}  // namespace ombrel_dictra
