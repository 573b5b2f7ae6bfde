#include "runner.h"

#include <atomic>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace dictra_cli {

RunOutcome run_entries(const std::vector<Entry>& entries, const OmbrelDictraApi& prototype, int jobs,
                       const SubmitPolicy& policy, RateLimiter& rate, RowSink& sink, OutputFormat format,
                       StopSignal& stop, Tally& tally) {
    RunOutcome result;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex error_mutex;
    std::random_device seed_source;
    std::vector<std::uint64_t> seeds;
    for (int i = 0; i < jobs; ++i) seeds.push_back((std::uint64_t(seed_source()) << 32) ^ seed_source());

    auto worker = [&](std::uint64_t seed) {
        OmbrelDictraApi client(prototype);  // its own connection, the prototype's settings
        std::mt19937_64 random(seed);
        while (!stop.stopping()) {
            const std::size_t index = next.fetch_add(1);
            if (index >= entries.size()) break;
            const std::optional<Row> row = submit_entry(entries[index], client, policy, rate, stop, random);
            if (!row) break;
            std::string error;
            if (format == OutputFormat::Txt && !row->ok) {
                sink.write_aside(failure_line(*row));
            } else if (!sink.write(format_row(*row, format), error)) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (result.write_error.empty()) result.write_error = error;
                stop.request_stop();
                break;
            }
            (row->ok ? tally.ok : tally.failed).fetch_add(1);
            finished.fetch_add(1);
        }
    };

    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(jobs), entries.size());
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back(worker, seeds[i]);
        } catch (const std::system_error&) {
            break;  // fewer workers than asked for still finish the run
        }
    }
    if (threads.empty() && !entries.empty()) result.write_error = "cannot start a worker thread";
    for (auto& thread : threads) thread.join();
    result.not_started = entries.size() - finished.load();
    return result;
}

}  // namespace dictra_cli
