// The client's private state: the settings beside qconfig, where its
// messages go, and its kept connection.
#pragma once

#include <functional>
#include <string>

#include "OmbrelDictraApi.h"
#include "internal/connection.h"

// The refusal SetOmbrelConfig would give for these values, or nullptr.
const char* config_refusal(const OmbrelDictraConfig& config);

struct OmbrelDictraApi::Impl {
    using Sink = std::function<void(const std::string&)>;

    std::string host;
    std::string ca_bundle;
    std::string proxy;
    int timeout = 100;
    int encoding_threads = -1;  // SetEncodingThreads: -1 automatic
    Sink sink;
    ombrel_dictra::internal::Connection connection;

    Impl();
    // Settings only: a copy opens a connection of its own.
    Impl(const Impl& other);

    ombrel_dictra::internal::TransportSettings transport_settings() const { return {host, ca_bundle, proxy, timeout}; }

    // One message to the sink, if there is one. A sink that throws loses
    // that message; the exception never reaches the caller of the client.
    void tell(const std::string& text) const noexcept {
        try {
            if (sink) sink(text);
        } catch (...) {
        }
    }
    bool refuse(const char* text) const {
        tell(text);
        return false;
    }
};
