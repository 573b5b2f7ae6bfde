// The pool against its strongest hand-written peer, on the library's public
// interface alone: N submissions of one recording either through one
// OmbrelDictraPool with C connections, or from T threads with a client each
// taking the next submission from a shared counter (no thread idles while
// work is left).
//
//   pool_compare pool    --connections C --count N FILE
//   pool_compare threads --threads T     --count N FILE
//   pool_compare pending --connections C --count N FILE
//
// "pending" queues N submissions at once and prints, before any completes
// its way through, the process's thread count and resident memory beside the
// figures before the pool existed; then waits for all.
//
// Settings come from the environment, as for many_clips: OMBREL_SECRET_ID,
// OMBREL_SECRET_KEY, OMBREL_DICTRA_HOST, OMBREL_CA_BUNDLE. Exit status: 0
// every submission got a 2xx answer, 1 any did not, 2 bad arguments.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "OmbrelDictraApi.h"

namespace {

std::string from_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int parse_count(const std::string& text, int limit) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int value = std::stoi(text);
    return value <= limit ? value : 0;
}

struct Options {
    std::string mode;
    int parallel = 16;  // connections or threads
    int count = 1000;
    std::string file;
};

bool parse_options(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.mode = argv[1];
    if (o.mode != "pool" && o.mode != "threads" && o.mode != "pending") return false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--connections" || arg == "--threads" || arg == "--count") && i + 1 < argc) {
            const int value = parse_count(argv[++i], arg == "--count" ? 1000000 : 256);
            if (value == 0) return false;
            (arg == "--count" ? o.count : o.parallel) = value;
        } else if (o.file.empty() && !arg.empty() && arg[0] != '-') {
            o.file = arg;
        } else {
            return false;
        }
    }
    return !o.file.empty();
}

bool answered(const OmbrelDictraOutcome& o) { return o.ok() && o.http_status >= 200 && o.http_status <= 299; }

void report(const OmbrelDictraOutcome& o) {
    std::cerr << "first failure: " << OmbrelDictraStatusName(o.status) << " " << o.http_status << " " << o.message
              << " (" << o.detail << ")\n";
}

int run_pool(const OmbrelDictraApi& client, const Options& o) {
    OmbrelDictraPool pool(client, o.parallel);
    std::vector<std::future<OmbrelDictraOutcome>> outcomes;
    outcomes.reserve(static_cast<std::size_t>(o.count));
    for (int i = 0; i < o.count; ++i) outcomes.push_back(pool.Submit(o.file));
    int failed = 0;
    for (auto& f : outcomes) {
        const OmbrelDictraOutcome outcome = f.get();
        if (!answered(outcome) && failed++ == 0) report(outcome);
    }
    return failed == 0 ? 0 : 1;
}

int run_threads(const OmbrelDictraApi& client, const Options& o) {
    std::vector<OmbrelDictraApi> clients(static_cast<std::size_t>(o.parallel), client);
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (OmbrelDictraApi& c : clients)
        threads.emplace_back([&] {
            while (next++ < o.count) {
                const OmbrelDictraOutcome outcome = c.Submit(o.file);
                if (!answered(outcome) && failed++ == 0) report(outcome);
            }
        });
    for (std::thread& t : threads) t.join();
    return failed == 0 ? 0 : 1;
}

int threads_now() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

long long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

int run_pending(const OmbrelDictraApi& client, const Options& o) {
    const int threads_before = threads_now();
    const long long rss_before = rss_kib();
    std::atomic<int> failed{0}, done{0};
    {
        OmbrelDictraPool pool(client, o.parallel);
        for (int i = 0; i < o.count; ++i)
            pool.Submit(o.file, [&](OmbrelDictraOutcome outcome) {
                if (!answered(outcome) && failed++ == 0) report(outcome);
                ++done;
            });
        const std::size_t waiting = pool.Waiting();
        std::cout << "pending: " << o.count << " submitted, " << waiting << " waiting, " << done.load()
                  << " done; threads " << threads_before << " -> " << threads_now() << "; RSS " << rss_before
                  << " KiB -> " << rss_kib() << " KiB\n";
        while (done.load() < o.count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::cerr << "usage: pool_compare pool|threads|pending [--connections C | --threads T] [--count N] FILE\n";
        return 2;
    }
    OmbrelDictraApi client;
    client.SetMessageSink([](const std::string& text) { std::cerr << text << "\n"; });
    bool ok = client.SetOmbrelConfig(from_env("OMBREL_SECRET_ID"), from_env("OMBREL_SECRET_KEY"), "8k", "1", "wav");
    const std::string host = from_env("OMBREL_DICTRA_HOST");
    const std::string ca_bundle = from_env("OMBREL_CA_BUNDLE");
    if (ok && !host.empty()) ok = client.SetServiceHost(host);
    if (ok && !ca_bundle.empty()) ok = client.SetCaBundle(ca_bundle);
    if (!ok) return 2;
    client.SetMessageSink({});
    if (o.mode == "pool") return run_pool(client, o);
    if (o.mode == "threads") return run_threads(client, o);
    return run_pending(client, o);
}
