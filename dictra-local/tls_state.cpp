/*
 * Makes sure a state directory holds a CA and a localhost certificate signed by it, each with its
 * private key, and hands back their paths. ensure_local_certificates() works under a file lock: it
 * checks the format of the state, completes or drops a pair left half installed, then loads, makes
 * or renews the CA first and the localhost pair second. That order matters, because a new CA
 * forces a new localhost certificate. New pairs go through install_pair(), whose order of writes
 * and renames is what finish_interrupted_install() relies on.
 */
#include "tls_state.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ombrel_files/unique_fd.h"

namespace dictra_local {

using ombrel_dictra::files::UniqueFd;

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr int kCaDays = 3650;
constexpr int kLeafDays = 365;
// Two days, 172800 seconds: at a start, a certificate with 47 hours left is replaced and one with
// 49 hours left is kept.
constexpr long kRenewBeforeSeconds = 2L * 24 * 3600;
constexpr int kStateFormat = 1;  // of state.json: what this build writes and reads

std::string errno_text() { return std::strerror(errno); }

X509Ptr read_cert(const std::string& path) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    if (!f) return nullptr;
    return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

PkeyPtr read_key(const std::string& path) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    if (!f) return nullptr;
    return PkeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

bool rename_over(const std::string& from, const std::string& to, std::string* error) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = "cannot rename " + from + " to " + to + ": " + errno_text();
    return false;
}

// Writes through a temporary file and a rename, so a reader never sees half a
// file; mode is set when the file is created.
bool write_pem(const std::string& path, mode_t mode, X509* cert, EVP_PKEY* key, std::string* error) {
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL after the unlink means a fresh file, so the mode of an old one under this name is not
    // inherited.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        *error = "cannot create " + tmp + ": " + errno_text();
        return false;
    }
    // The umask can take bits off the mode given to open(): under 077 a 0644 certificate would
    // come out as 0600.
    if (::fchmod(fd.get(), mode) != 0) {
        *error = "cannot set the mode of " + tmp + ": " + errno_text();
        return false;
    }
    std::unique_ptr<FILE, FileClose> f(::fdopen(fd.get(), "wb"));
    if (!f) {
        *error = "cannot write " + tmp + ": " + errno_text();
        return false;
    }
    (void)fd.release();  // the stream owns it now
    // A non-null cert selects the certificate, and key is then unused. The null cipher writes the
    // key without a passphrase, so that read_key() can load it unattended.
    const int ok = cert ? PEM_write_X509(f.get(), cert)
                        : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    // fflush() hands the buffered data to the kernel and fsync() puts it on disk. Both come before
    // the rename, so that a crash does not leave the final name on a partial file.
    if (ok != 1 || std::fflush(f.get()) != 0 || ::fsync(fileno(f.get())) != 0) {
        *error = "cannot write " + tmp;
        return false;
    }
    f.reset();
    return rename_over(tmp, path, error);
}

bool sync_dir(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// lstat() sees a link itself, so a link whose target is gone counts as present, and load_pair()
// reports it instead of having a new pair made.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A certificate and its key put in place: both written beside their final
// names as .new files, then renamed certificate first, key second.
bool install_pair(const std::string& dir, const std::string& cert_path, const std::string& key_path, X509* cert,
                  EVP_PKEY* key, std::string* error) {
    // The certificate comes first, so a key under its .new name tells finish_interrupted_install()
    // that both were written.
    if (!write_pem(cert_path + ".new", 0644, cert, nullptr, error) ||
        !write_pem(key_path + ".new", 0600, nullptr, key, error))
        return false;
    // Both .new names must be durable before either final name is replaced, or a crash could leave
    // half a pair with nothing to complete it.
    if (!sync_dir(dir)) {
        *error = "cannot flush the state directory " + dir + ": " + errno_text();
        return false;
    }
    // Stopped between these renames, the directory holds the new certificate, the old key and the
    // new key as .new; the next start finishes from there.
    if (!rename_over(cert_path + ".new", cert_path, error) || !rename_over(key_path + ".new", key_path, error))
        return false;
    sync_dir(dir);
    return true;
}

// Completes an install_pair() that a killed start left half done, or drops
// what it left when the pair was not all written.
void finish_interrupted_install(const std::string& cert_path, const std::string& key_path) {
    const std::string cert_new = cert_path + ".new";
    const std::string key_new = key_path + ".new";
    ::unlink((cert_new + ".tmp").c_str());
    ::unlink((key_new + ".tmp").c_str());
    // Without a .new key, either nothing was renamed yet or both files were. In the first case the
    // stray certificate is dropped and the old pair stays; in the second there is nothing to drop.
    if (!file_exists(key_new)) {
        ::unlink(cert_new.c_str());
        return;
    }
    // A missing .new certificate means its rename may have happened already, so the new key is
    // checked against the certificate at the final name.
    const std::string& cert_candidate = file_exists(cert_new) ? cert_new : cert_path;
    const X509Ptr cert = read_cert(cert_candidate);
    const PkeyPtr key = read_key(key_new);
    if (cert && key && X509_check_private_key(cert.get(), key.get()) == 1) {
        // If the certificate cannot be renamed, the key keeps its .new name too, so the next start
        // can try again.
        if (cert_candidate == cert_new && std::rename(cert_new.c_str(), cert_path.c_str()) != 0) return;
        std::rename(key_new.c_str(), key_path.c_str());
        return;
    }
    ::unlink(cert_new.c_str());
    ::unlink(key_new.c_str());
}

// state.json: absent in a directory no start has finished, else its format.
bool check_state_format(const std::string& path, bool* present, std::string* error) {
    *present = file_exists(path);
    if (!*present) return true;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The false turns exceptions off: bad JSON comes back as a discarded value and gets the same
    // message as a missing or non-integer format.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || doc.is_discarded() || !doc.is_object() || !doc.contains("format") ||
        !doc["format"].is_number_integer()) {
        *error = "the state file " + path +
                 " cannot be read (it should hold {\"format\": " + std::to_string(kStateFormat) +
                 "}); remove it, or the whole state directory to have a new CA made";
        return false;
    }
    const auto format = doc["format"].get<long long>();
    // A higher number alone is refused: 2 stops the start, while 1 or lower passes.
    if (format > kStateFormat) {
        *error = "the state directory was written by a newer dictra-local (format " + std::to_string(format) + " in " +
                 path + "; this one reads format " + std::to_string(kStateFormat) +
                 "); start that version, or use another --state-dir";
        return false;
    }
    return true;
}

bool write_state_format(const std::string& dir, const std::string& path, std::string* error) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << nlohmann::json({{"format", kStateFormat}}).dump() << "\n";
        out.flush();
        if (!out) {
            *error = "cannot write " + tmp;
            return false;
        }
    }
    if (!rename_over(tmp, path, error)) return false;
    sync_dir(dir);
    return true;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool set_random_serial(X509* cert) {
    std::unique_ptr<BIGNUM, BnFree> bn(BN_new());
    if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// The names are constant, so a renewed CA has the same subject as the one before it. Comparing
// issuer names cannot tell them apart; leaf_is_usable() checks the signature instead.
bool set_name(X509_NAME* name, const char* common_name) {
    return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>("OmbrelDictra dictra-local"), -1, -1,
                                      0) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                      -1, 0) == 1;
}

// A certificate for key; self-signed when issuer is null.
X509Ptr make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, int days) {
    X509Ptr cert(X509_new());
    // The version field holds one less than the version's name: 2 means X.509 v3, which extensions
    // require.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get())) return nullptr;
    // The start is set an hour back, so a client whose clock is slow by less than that accepts the
    // certificate. The end counts from now: 365 days give a span of 365 days and one hour.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr))
        return nullptr;
    if (!set_name(X509_get_subject_name(cert.get()), ca ? "dictra-local throwaway CA" : "localhost")) return nullptr;
    X509* signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
    if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
    // This hashes the public key, which must be set by now. It also has to come before the
    // authority key identifier below, which in a self-signed certificate is taken from this same
    // extension.
    bool ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!ok) return nullptr;
    // Signing comes last because the signature covers every field set above. X509_sign() returns
    // the signature's size, so zero or less is a failure.
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// X509_cmp_time() gives 0 for a time it cannot read, so such a certificate counts as expiring and
// is made again.
bool expires_soon(X509* cert) {
    std::time_t limit = std::time(nullptr) + kRenewBeforeSeconds;
    return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

// Signed by the CA and naming localhost (the key was matched on loading).
bool leaf_is_usable(X509* leaf, X509* ca) {
    // X509_verify() checks the signature but not the dates; expiry is left to expires_soon().
    EVP_PKEY* ca_public = X509_get0_pubkey(ca);
    if (!ca_public || X509_verify(leaf, ca_public) != 1) return false;
    return X509_check_host(leaf, "localhost", 0, 0, nullptr) == 1;
}

// A start that renewed the CA and was stopped before it made the localhost
// certificate again leaves the one the CA before it issued: older than the
// CA itself.
bool issued_before(X509* leaf, X509* ca) {
    // make_cert() sets both starts back by the same hour, so they compare like the times of
    // making. Equal times, from a CA and a leaf made within one second, give false.
    return ASN1_TIME_compare(X509_get0_notBefore(leaf), X509_get0_notBefore(ca)) < 0;
}

enum class PairState { Missing, Loaded, Broken };

// A certificate and its private key, both present or both absent.
PairState load_pair(const std::string& cert_path, const std::string& key_path, X509Ptr* cert, PkeyPtr* key,
                    std::string* error) {
    const bool have_cert = file_exists(cert_path);
    const bool have_key = file_exists(key_path);
    if (!have_cert && !have_key) return PairState::Missing;
    const std::string remedy =
        "; remove it (and " + (have_cert ? key_path : cert_path) + ") to have a new pair made, or restore it";
    if (!have_cert || !have_key) {
        *error = "the state directory holds " + (have_cert ? cert_path : key_path) + " but not " +
                 (have_cert ? key_path : cert_path) + "; remove it to have a new pair made, or restore the other";
        return PairState::Broken;
    }
    *cert = read_cert(cert_path);
    if (!*cert) {
        *error = "the certificate " + cert_path + " cannot be read as a PEM certificate" + remedy;
        return PairState::Broken;
    }
    *key = read_key(key_path);
    if (!*key) {
        *error = "the private key " + key_path + " cannot be read as a PEM private key" + remedy;
        return PairState::Broken;
    }
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
        *error = "the private key " + key_path + " does not belong to the certificate " + cert_path + remedy;
        return PairState::Broken;
    }
    return PairState::Loaded;
}

}  // namespace

bool ensure_local_certificates(const std::filesystem::path& state_dir, TlsFiles* files, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::exists(state_dir, ec)) {
        if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create the state directory " + state_dir.string() + ": " + errno_text();
            return false;
        }
    }
    // canonical() makes the path absolute and resolves links, so the paths handed back do not
    // depend on the working directory.
    const std::filesystem::path dir = std::filesystem::canonical(state_dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        *error = "the state directory " + state_dir.string() + " is not a directory";
        return false;
    }
    const std::string ca_path = (dir / "ca.pem").string();
    const std::string ca_key_path = (dir / "ca-key.pem").string();
    const std::string cert_path = (dir / "localhost.pem").string();
    const std::string key_path = (dir / "localhost-key.pem").string();

    // Two services starting on one directory must not both make a CA.
    UniqueFd lock(::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // This waits while another start holds the lock. It is released when the descriptor closes on
    // return, so it covers all the steps below.
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) {
        *error = "cannot lock " + (dir / "lock").string() + ": " + errno_text();
        return false;
    }

    const std::string state_path = (dir / "state.json").string();
    bool have_state = false;
    // The format is checked before any certificate or key is touched, so those of a newer format
    // stay as they are.
    if (!check_state_format(state_path, &have_state, error)) return false;
    finish_interrupted_install(ca_path, ca_key_path);
    finish_interrupted_install(cert_path, key_path);

    // A pair that is missing altogether is made; a damaged or mismatched
    // file is an error that names it, never silently replaced (clients may
    // trust the CA already).
    X509Ptr ca;
    PkeyPtr ca_key;
    const PairState ca_state = load_pair(ca_path, ca_key_path, &ca, &ca_key, error);
    if (ca_state == PairState::Broken) return false;
    bool new_ca = false;
    // The order of the test matters: ca is null when the pair is missing, and expires_soon() is
    // then not reached.
    if (ca_state == PairState::Missing || expires_soon(ca.get())) {
        ca_key.reset(EVP_EC_gen("P-256"));
        if (!ca_key) {
            *error = "cannot generate a key for the CA";
            return false;
        }
        ca = make_cert(ca_key.get(), nullptr, nullptr, true, kCaDays);
        if (!ca) {
            *error = "cannot make the CA certificate";
            return false;
        }
        if (!install_pair(dir.string(), ca_path, ca_key_path, ca.get(), ca_key.get(), error)) return false;
        new_ca = true;
    }

    X509Ptr leaf;
    PkeyPtr leaf_key;
    // After a new CA the old localhost pair is not even loaded, since the new key did not sign it;
    // install_pair() below replaces it.
    bool make_leaf = new_ca;
    if (!new_ca) {
        const PairState leaf_state = load_pair(cert_path, key_path, &leaf, &leaf_key, error);
        if (leaf_state == PairState::Broken) return false;
        const bool foreign = leaf_state == PairState::Loaded && !leaf_is_usable(leaf.get(), ca.get());
        // A foreign certificate that starts before the CA is taken as left over from a renewal and
        // made again. One that starts at the same time or later may have been put there by
        // someone, so the start fails and leaves it in place.
        if (foreign && !issued_before(leaf.get(), ca.get())) {
            *error = "the certificate " + cert_path + " is not one this CA (" + ca_path +
                     ") issued for localhost; remove it and its key to have them made again";
            return false;
        }
        make_leaf = foreign || leaf_state == PairState::Missing || expires_soon(leaf.get());
    }
    if (make_leaf) {
        leaf_key.reset(EVP_EC_gen("P-256"));
        if (!leaf_key) {
            *error = "cannot generate a key for the localhost certificate";
            return false;
        }
        leaf = make_cert(leaf_key.get(), ca.get(), ca_key.get(), false, kLeafDays);
        if (!leaf) {
            *error = "cannot make the localhost certificate";
            return false;
        }
        if (!install_pair(dir.string(), cert_path, key_path, leaf.get(), leaf_key.get(), error)) return false;
    }
    // Keys reused from an earlier start keep mode 0600 whatever happened since.
    if (::chmod(ca_key_path.c_str(), 0600) != 0 || ::chmod(key_path.c_str(), 0600) != 0) {
        *error = "cannot set the mode of the private keys in " + dir.string() + ": " + errno_text();
        return false;
    }
    // Written after both pairs are in place, so a start that fails earlier leaves no state.json
    // behind in a new directory.
    if (!have_state && !write_state_format(dir.string(), state_path, error)) return false;
    // The paths are set once every step that can fail is done, so on failure *files is unchanged.
    files->ca = ca_path;
    files->cert = cert_path;
    files->key = key_path;
    return true;
}

}  // namespace dictra_local
