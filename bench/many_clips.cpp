// Submits one recording many times, from T threads with a client each, on
// the library's public interface alone: what a program sending many short
// clips pays per clip once its client keeps its connection.
//
//   many_clips --threads T --count N FILE
//
// Settings come from the environment, as for the demo: OMBREL_SECRET_ID,
// OMBREL_SECRET_KEY, OMBREL_DICTRA_HOST (host[:port]), OMBREL_CA_BUNDLE.
// Exit status: 0 every submission got a 2xx answer, 1 any did not (the first
// failure is printed), 2 bad arguments or settings.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OmbrelDictraApi.h"

namespace {

std::string from_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct Options {
    int threads = 1;
    int count = 1;
    std::string file;
};

// A whole decimal number in 1..limit, or 0.
int parse_count(const std::string& text, int limit) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int value = std::stoi(text);
    return value <= limit ? value : 0;
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--threads" || arg == "--count") && i + 1 < argc) {
            const int value = parse_count(argv[++i], arg == "--threads" ? 256 : 1000000);
            if (value == 0) return false;
            (arg == "--threads" ? options.threads : options.count) = value;
        } else if (options.file.empty() && !arg.empty() && arg[0] != '-') {
            options.file = arg;
        } else {
            return false;
        }
    }
    return !options.file.empty();
}

// The first failure any thread saw; the others only count.
class Failures {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_++ == 0) first_ = what;
    }
    int count() const { return count_; }
    const std::string& first() const { return first_; }

private:
    std::mutex mutex_;
    int count_ = 0;
    std::string first_;
};

// One thread's share: one client, count submissions; stops at its first failure.
void submit_all(OmbrelDictraApi& client, const Options& options, Failures& failures) {
    for (int i = 0; i < options.count; ++i) {
        const OmbrelDictraOutcome outcome = client.Submit(options.file);
        if (!outcome.ok()) {
            failures.add(std::string(OmbrelDictraStatusName(outcome.status)) + ": " + outcome.message + " (" +
                         outcome.detail + ")");
            return;
        }
        if (outcome.http_status < 200 || outcome.http_status > 299) {
            failures.add("HTTP status " + std::to_string(outcome.http_status) + ": " + outcome.answer);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::cerr << "usage: many_clips [--threads T] [--count N] FILE  (T 1..256, N 1..1000000)\n";
        return 2;
    }
    const std::string host = from_env("OMBREL_DICTRA_HOST");
    const std::string ca_bundle = from_env("OMBREL_CA_BUNDLE");

    // Set up once, checked once; each thread gets a copy, which opens a
    // connection of its own.
    OmbrelDictraApi configured;
    configured.SetMessageSink([](const std::string& text) { std::cerr << text << "\n"; });
    bool ok = configured.SetOmbrelConfig(from_env("OMBREL_SECRET_ID"), from_env("OMBREL_SECRET_KEY"), "8k", "1", "wav");
    if (ok && !host.empty()) ok = configured.SetServiceHost(host);
    if (ok && !ca_bundle.empty()) ok = configured.SetCaBundle(ca_bundle);
    if (!ok) return 2;
    configured.SetMessageSink({});

    std::vector<OmbrelDictraApi> clients(static_cast<std::size_t>(options.threads), configured);
    Failures failures;
    std::vector<std::thread> threads;
    threads.reserve(clients.size());
    for (OmbrelDictraApi& client : clients)
        threads.emplace_back(submit_all, std::ref(client), std::cref(options), std::ref(failures));
    for (std::thread& thread : threads) thread.join();

    if (failures.count() != 0) {
        std::cerr << failures.count() << " thread(s) failed; first: " << failures.first() << "\n";
        return 1;
    }
    return 0;
}
