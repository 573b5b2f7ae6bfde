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
//
// A start killed at any moment leaves a directory the next start uses or
// completes: each pair is written as NAME.new files (each through a
// temporary file and a rename), then put in place certificate first, key
// second, so a key never stands without its certificate; a start that finds
// a key.new matching the certificate in place finishes the renames, and
// drops .new files that do not match. state.json, written last, holds the
// directory's format: a newer format, or a state.json that cannot be read,
// is an error naming it.
bool ensure_local_certificates(const std::filesystem::path& state_dir, TlsFiles* files, std::string* error);

}  // namespace dictra_local
