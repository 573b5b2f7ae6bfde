// The service's own throwaway certificates: a CA made on first start and a
// certificate for localhost (DNS:localhost, IP:127.0.0.1, IP:::1) signed by
// it, kept in a state directory and reused on later starts. Private keys are
// written with mode 0600.
#pragma once

#include <filesystem>
#include <string>

namespace dictra_local {

struct TlsFiles {
    std::string cert;  // server certificate (PEM)
    std::string key;   // its private key (PEM)
    std::string ca;    // the CA a client must trust (PEM)
};

// Makes or reuses the CA and the localhost certificate in state_dir (created
// with mode 0700 when missing). A certificate and its key are made when both
// are missing or the certificate is about to expire (a new CA brings a new
// localhost certificate). A file that cannot be read, a key that does not
// match, half a pair, or a localhost certificate the CA did not issue is an
// error naming the file: nothing is replaced behind the user's back. Safe
// when several services start at once on the same directory. Returns false
// with *error set on failure.
bool ensure_local_certificates(const std::filesystem::path& state_dir, TlsFiles* files, std::string* error);

}  // namespace dictra_local
