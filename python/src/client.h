// Python's Client: one OmbrelDictraApi, silent, and a guard that turns a
// second thread's use of it (which the library does not allow) into an
// exception instead of a data race.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>

#include "OmbrelDictraApi.h"

namespace ombrel_dictra_py {

namespace py = pybind11;

struct Client {
    OmbrelDictraApi api;
    std::mutex busy;  // held by a submission or a change of settings
};

// Holds the client for one call; RuntimeError when another thread has it.
class ClientTurn {
public:
    explicit ClientTurn(Client& client) : lock_(client.busy, std::try_to_lock) {
        if (!lock_.owns_lock())
            throw std::runtime_error(
                "this Client is in use by another thread: give each thread a Client of its own, or use a Pool");
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace ombrel_dictra_py
