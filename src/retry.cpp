// The retry policy's rules. The jitter comes from a per-thread generator:
// pauses need spread, not secrecy.
#include <algorithm>
#include <random>

#include "internal/retry.h"

#include "client_impl.h"
#include "internal/cancel.h"

namespace ombrel_dictra {
namespace internal {

namespace {

constexpr int kMaxAttempts = 100;
constexpr std::chrono::milliseconds kMaxPause = std::chrono::hours(1);

}  // namespace

// One attempt means no retry, and pauses of zero are allowed. The one-hour cap also keeps the
// doubling in jittered_pause() far from overflow.
bool valid_retry_policy(int attempts, std::chrono::milliseconds first_pause, std::chrono::milliseconds longest_pause) {
    return attempts >= 1 && attempts <= kMaxAttempts && first_pause.count() >= 0 && first_pause <= longest_pause &&
           longest_pause <= kMaxPause;
}

// Ok only says that an HTTP answer arrived, so its status decides: 429 and 503 are retried, 404 is
// not. Other failures, Cancelled among them, would not be helped by a repeat.
bool worth_retrying(OmbrelDictraStatus status, long http_status) {
    switch (status) {
        case OmbrelDictraStatus::TransportError:
        case OmbrelDictraStatus::Timeout:
            return true;
        case OmbrelDictraStatus::Ok:
            return http_status == 429 || (http_status >= 500 && http_status <= 599);
        default:
            return false;
    }
}

std::chrono::milliseconds jittered_pause(const RetryPolicy& policy, int failed_attempt, const RetryTiming& timing) {
    // The ceiling doubles from first_pause until it reaches longest_pause.
    std::int64_t ceiling = policy.first_pause.count();
    // With a first pause of 100 ms and a longest of 1000, the third failure gives 400; the fifth
    // reaches 1600 and is cut to 1000 below.
    for (int k = 1; k < failed_attempt && ceiling < policy.longest_pause.count(); ++k) ceiling *= 2;
    if (ceiling > policy.longest_pause.count()) ceiling = policy.longest_pause.count();
    if (ceiling <= 0) return std::chrono::milliseconds(0);
    // The clamp keeps a supplied draw within the same range, 0 to ceiling, as the generator's.
    if (timing.draw) return std::chrono::milliseconds(std::clamp<std::int64_t>(timing.draw(ceiling), 0, ceiling));
    // Seeded once per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> draw(0, ceiling);
    return std::chrono::milliseconds(draw(generator));
}

// A supplied wait replaces the real pause, and its result must mean what cancel.pause()'s does.
bool wait_out_pause(const RetryTiming& timing, CancelSignal& cancel, std::chrono::milliseconds pause) {
    return timing.wait ? timing.wait(cancel, pause) : cancel.pause(pause);
}

void set_retry_timing(OmbrelDictraApi& client, RetryTiming timing) {
    OmbrelDictraApiAccess::impl(client).retry_timing = std::move(timing);
}

}  // namespace internal
}  // namespace ombrel_dictra
