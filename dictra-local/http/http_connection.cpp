#include "http_connection.h"

#include <algorithm>
#include <exception>

#include "request_log.h"
#include "tls_stream.h"

namespace dictra_local {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxChunkLine = 4 * 1024;
constexpr std::chrono::milliseconds kStopLinger{500};
constexpr std::size_t kBodyStep = 1 << 20;  // a body is taken in (and budgeted) a mebibyte at a time

const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

// Appends what the peer sends next to pending.
IoResult read_more(TlsStream& stream, std::string& pending, Clock::time_point deadline, int stop_fd) {
    char buffer[kReadChunk];
    std::size_t got = 0;
    const IoResult r = stream.read_some(buffer, sizeof buffer, &got, deadline, stop_fd);
    if (r == IoResult::Ok) pending.append(buffer, got);
    return r;
}

class StreamBodyReader final : public BodyReader {
public:
    StreamBodyReader(TlsStream& stream, std::string& pending, const Request& request, const ConnectionContext& cx)
        : stream_(stream), pending_(pending), framing_(request.framing), cx_(cx) {
        expect_continue_ = request.head.minor_version >= 1 && request.head.has_token("Expect", "100-continue");
        finished_ = !framing_.chunked && framing_.length == 0;
    }

    // The body was read to its end: the connection can carry another request.
    bool finished() const { return finished_; }

    BodyStatus read_all(std::string* out, std::size_t limit,
                        const std::function<bool(std::size_t)>& may_hold) override {
        out->clear();
        if (finished_ || used_) return finished_ ? BodyStatus::Complete : BodyStatus::Broken;
        used_ = true;
        return framing_.chunked ? read_chunked(out, limit, may_hold) : read_length(out, limit, may_hold);
    }

private:
    // Now plus the I/O timeout, or the end of the grace time when it is sooner.
    Clock::time_point deadline(bool* by_grace) const {
        const auto io = Clock::now() + cx_.io_timeout;
        *by_grace = false;
        if (!cx_.stopping->load()) return io;
        const Clock::time_point grace{Clock::duration(cx_.body_deadline->load())};
        *by_grace = grace < io;
        return std::min(io, grace);
    }

    BodyStatus status_of(IoResult r, bool by_grace) const {
        return r == IoResult::TimedOut && by_grace ? BodyStatus::Stopping : BodyStatus::Broken;
    }

    // "100 Continue" once, before the first wait for body bytes, when the
    // client asked for it and has not started sending anyway.
    bool send_continue() {
        if (!expect_continue_ || !pending_.empty()) return true;
        expect_continue_ = false;
        bool by_grace = false;
        return stream_.write_all("HTTP/1.1 100 Continue\r\n\r\n", deadline(&by_grace)) == IoResult::Ok;
    }

    IoResult fill(bool* by_grace) {
        if (!send_continue()) return IoResult::Failed;
        return read_more(stream_, pending_, deadline(by_grace), -1);
    }

    BodyStatus read_length(std::string* out, std::size_t limit, const std::function<bool(std::size_t)>& may_hold) {
        const std::uint64_t length = framing_.length;
        if (length > limit) return BodyStatus::TooLarge;
        const auto n = static_cast<std::size_t>(length);
        // One allocation of the announced size, whose pages are touched (and
        // counted against the budget) only as the bytes arrive: a client that
        // announces much and sends little holds little.
        out->reserve(n);
        std::size_t pos = 0;
        bool asked_continue = false;
        while (pos < n) {
            const std::size_t step_end = pos + std::min(n - pos, kBodyStep);
            if (!may_hold(step_end)) {
                out->resize(pos);
                return BodyStatus::Refused;
            }
            out->resize(step_end);
            const std::size_t from_pending = std::min(pending_.size(), step_end - pos);
            std::copy_n(pending_.data(), from_pending, out->data() + pos);
            pending_.erase(0, from_pending);
            pos += from_pending;
            if (pos < step_end && !asked_continue) {
                asked_continue = true;
                if (!send_continue()) return BodyStatus::Broken;
            }
            while (pos < step_end) {
                bool by_grace = false;
                std::size_t got = 0;
                const IoResult r = stream_.read_some(out->data() + pos, step_end - pos, &got, deadline(&by_grace), -1);
                if (r != IoResult::Ok) return status_of(r, by_grace);
                pos += got;
            }
        }
        finished_ = true;
        return BodyStatus::Complete;
    }

    // The next line of the chunked coding (without its line end).
    BodyStatus next_line(std::string* line) {
        std::size_t scanned = 0;
        for (;;) {
            const std::size_t nl = pending_.find('\n', scanned);
            if (nl != std::string::npos) {
                if (nl > kMaxChunkLine) return BodyStatus::Broken;
                line->assign(pending_, 0, nl > 0 && pending_[nl - 1] == '\r' ? nl - 1 : nl);
                pending_.erase(0, nl + 1);
                return BodyStatus::Complete;
            }
            if (pending_.size() > kMaxChunkLine) return BodyStatus::Broken;
            scanned = pending_.size();
            bool by_grace = false;
            const IoResult r = fill(&by_grace);
            if (r != IoResult::Ok) return status_of(r, by_grace);
        }
    }

    BodyStatus read_chunked(std::string* out, std::size_t limit, const std::function<bool(std::size_t)>& may_hold) {
        std::string line;
        for (;;) {
            if (const BodyStatus s = next_line(&line); s != BodyStatus::Complete) return s;
            const std::string size_text = line.substr(0, line.find(';'));
            const auto last = size_text.find_last_not_of(" \t");
            const std::string hex = size_text.substr(0, last == std::string::npos ? 0 : last + 1);
            if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return BodyStatus::Broken;
            const std::size_t size = std::stoull(hex, nullptr, 16);
            if (size == 0) break;
            if (size > limit - out->size()) return BodyStatus::TooLarge;
            const std::size_t total = out->size() + size;
            if (total > out->capacity()) {
                const std::size_t capacity = std::max(total, std::min(limit, 2 * out->capacity()));
                if (!may_hold(capacity)) return BodyStatus::Refused;
                out->reserve(capacity);
            }
            while (out->size() < total) {
                if (pending_.empty()) {
                    bool by_grace = false;
                    const IoResult r = fill(&by_grace);
                    if (r != IoResult::Ok) return status_of(r, by_grace);
                }
                const std::size_t take = std::min(pending_.size(), total - out->size());
                out->append(pending_, 0, take);
                pending_.erase(0, take);
            }
            if (const BodyStatus s = next_line(&line); s != BodyStatus::Complete) return s;
            if (!line.empty()) return BodyStatus::Broken;
        }
        // Trailer fields, up to the blank line; their content is not used.
        std::size_t trailer_bytes = 0;
        do {
            if (const BodyStatus s = next_line(&line); s != BodyStatus::Complete) return s;
            trailer_bytes += line.size();
            if (trailer_bytes > kMaxHeaderBytes) return BodyStatus::Broken;
        } while (!line.empty());
        finished_ = true;
        return BodyStatus::Complete;
    }

    TlsStream& stream_;
    std::string& pending_;
    const BodyFraming& framing_;
    const ConnectionContext& cx_;
    bool expect_continue_ = false;
    bool finished_ = false;
    bool used_ = false;
};

IoResult send_answer(TlsStream& stream, const Response& res, bool head_only, bool close, Clock::time_point deadline) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    if (!res.content_type.empty()) head += "Content-Type: " + res.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (head_only) return stream.write_all(head, deadline);
    if (res.body.size() <= kReadChunk) return stream.write_all(head + res.body, deadline);
    const IoResult r = stream.write_all(head, deadline);
    return r == IoResult::Ok ? stream.write_all(res.body, deadline) : r;
}

void serve(const ConnectionContext& cx, TlsStream& stream) {
    auto head_deadline = Clock::now() + cx.head_timeout;
    if (stream.handshake(head_deadline, cx.stop_fd) != IoResult::Ok) return;
    std::string pending;
    for (;;) {
        HeadScanner scanner;
        HeadParse parsed = scanner.scan(pending);
        int stop_fd = cx.stop_fd;
        while (parsed.state == HeadState::Incomplete) {
            const IoResult r = read_more(stream, pending, head_deadline, stop_fd);
            if (r == IoResult::Cancelled) {
                // Stopping: a request the client sent just before may still be
                // on its way through the kernel. It gets a moment to arrive.
                head_deadline = std::min(head_deadline, Clock::now() + kStopLinger);
                stop_fd = -1;
                continue;
            }
            if (r != IoResult::Ok) return;
            parsed = scanner.scan(pending);
        }
        Request req;
        req.arrived = Clock::now();
        Response res;
        res.request_id = new_request_id();
        bool keep = false;
        if (parsed.state == HeadState::Refused) {
            set_error_answer(res, parsed.status, "InvalidRequest", parsed.message);
        } else {
            req.head = std::move(parsed.head);
            req.path = decoded_path(req.head.target);
            req.framing = body_framing(req.head);
            pending.erase(0, parsed.length);
            if (req.framing.status != 0) {
                set_error_answer(res, req.framing.status, "InvalidRequest", req.framing.message);
            } else {
                StreamBodyReader body(stream, pending, req, cx);
                try {
                    (*cx.handler)(req, body, res);
                } catch (const std::exception&) {
                    const std::string id = res.request_id;
                    res = Response{};
                    res.request_id = id;
                    set_error_answer(res, 500, "InternalError", "the service failed while handling this request");
                }
                keep = !res.close && body.finished() && wants_keep_alive(req.head) && !cx.stopping->load();
            }
        }
        const IoResult sent = send_answer(stream, res, req.head.method == "HEAD", !keep, Clock::now() + cx.io_timeout);
        log_answer(req.head.method, req.head.target, res, Clock::now() - req.arrived);
        if (!keep || sent != IoResult::Ok) break;
        head_deadline = Clock::now() + cx.head_timeout;
    }
    stream.close();
}

}  // namespace

void serve_connection(const ConnectionContext& context, int fd) {
    TlsStream stream(context.ctx, fd);
    if (!stream.ok()) return;
    try {
        serve(context, stream);
    } catch (const std::exception&) {
        // Out of memory while answering: the connection ends without one.
    }
}

}  // namespace dictra_local
