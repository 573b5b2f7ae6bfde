// IncrementalHmac's set-up, with the HMAC implementation fetched once.
#include "internal/incremental_hmac.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace ombrel_dictra {
namespace internal {

namespace {

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};

// Fetched once: a fetch per submission costs a look-up in OpenSSL's locked
// store. EVP_MAC objects may be shared between threads.
EVP_MAC* hmac_algorithm() {
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac.get();
}

}  // namespace

bool IncrementalHmac::start(const std::string& key) {
    if (hmac_algorithm() == nullptr) return false;
    ctx_.reset(EVP_MAC_CTX_new(hmac_algorithm()));
    if (!ctx_) return false;
    char digest_name[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    // data() is never null, so an empty key is set as an empty key.
    return EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
}

}  // namespace internal
}  // namespace ombrel_dictra
