/*
 * Presents a Client, which wraps one OmbrelDictraApi, to Python: its construction, settings,
 * submissions, copies and read-only views of the settings. Setters let the library judge a value
 * through set_or_raise, which turns a refusal into ValueError. Submissions instead return an
 * Outcome and run inside run_blocking, so that Ctrl-C can cancel them. Methods that change, copy
 * or submit hold a ClientTurn while they work, which keeps two threads from using one client at
 * once; cancel() takes none, because it has to reach a client that is busy.
 */
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "bindings.h"
#include "blocking.h"
#include "client.h"
#include "outcome.h"
#include "path_arg.h"
#include "py_callable.h"
#include "seconds.h"

namespace ombrel_dictra_py {

namespace {

// The upper bound in seconds for both pauses of set_retry_policy; the 3600 in that method's
// docstring has to change along with it.
constexpr double kLongestPauseSeconds = 3600;

// Runs a setter with a sink that keeps its message, and raises ValueError
// with that message (or the fallback, for setters that say nothing).
template <typename Set>
void set_or_raise(OmbrelDictraApi& api, Set&& set, const char* fallback) {
    // The sink refers to this local, so it must be taken out of api before the function returns;
    // left in place, the next message would be written to a string that no longer exists.
    std::string message;
    // Appends and does not assign, so a setter that reports in several parts loses none of them.
    api.SetMessageSink([&message](const std::string& text) { message += text; });
    const bool ok = set();
    // Removed before the result is looked at, so the throw below cannot leave the sink behind.
    api.SetMessageSink({});
    // The library's own words win; the fallback is used only when the sink received nothing.
    if (!ok) throw py::value_error(message.empty() ? std::string(fallback) : without_line_break(message));
}

// Translates Python's word into the code that the configuration stores. repr() and the source
// property translate back by testing for "0" alone, so a new source kind needs a change in all
// three places.
std::string source_type(const std::string& source) {
    if (source == "file") return "1";
    if (source == "url") return "0";
    throw py::value_error("source must be \"file\" or \"url\", not \"" + source + "\"");
}

// None leaves the host as it is, which is how a Client made without a host keeps the library's
// default.
void set_host(Client& c, const std::optional<std::string>& host) {
    if (host)
        set_or_raise(
            c.api, [&] { return c.api.SetServiceHost(*host); }, "the service host was refused");
}

// None is not skipped here but handed on as an empty path, so it can undo a bundle set earlier.
// The conversion of the path may throw before the library is called, and then the old bundle
// stays.
void set_ca_bundle(Client& c, const py::object& path) {
    const std::string bytes = path.is_none() ? std::string() : path_bytes(path);
    set_or_raise(
        c.api, [&] { return c.api.SetCaBundle(bytes); }, "the CA bundle was refused");
}

// None also reaches the library, so set_proxy(None) replaces an earlier proxy. configure() does
// the skipping for a new client.
void set_proxy(Client& c, const std::optional<std::string>& proxy) {
    set_or_raise(
        c.api, [&] { return c.api.SetProxy(proxy.value_or("")); }, "the proxy was refused");
}

// The range is not tested here; the library judges it, and its refusal becomes the ValueError.
void set_timeout(Client& c, int seconds) {
    set_or_raise(
        c.api, [&] { return c.api.SetTimeout(seconds); }, "the time limit was refused");
}

// Applies the constructor's arguments one after another and stops at the first refusal by
// throwing. That leaves the settings half applied, which is harmless here because the only caller,
// make_client, then drops the client.
void configure(Client& c, const std::string& secret_id, const std::string& secret_key, const std::string& engine,
               const std::string& source, const std::string& voice_format, const std::optional<std::string>& host,
               const py::object& ca_bundle, const std::optional<std::string>& proxy, int timeout) {
    // Translated first, so an unknown source name raises before the library is given anything.
    const std::string source_code = source_type(source);
    set_or_raise(
        c.api, [&] { return c.api.SetOmbrelConfig(secret_id, secret_key, engine, source_code, voice_format); },
        "the configuration was refused");
    set_host(c, host);
    // For a new client, a None bundle or proxy means "not given", so the setter is not called at
    // all.
    if (!ca_bundle.is_none()) set_ca_bundle(c, ca_bundle);
    if (proxy) set_proxy(c, proxy);
    set_timeout(c, timeout);
}

// Serves both the constructor and from_env, so the two accept and refuse the same values.
std::unique_ptr<Client> make_client(const std::string& secret_id, const std::string& secret_key,
                                    const std::string& engine, const std::string& source,
                                    const std::string& voice_format, const std::optional<std::string>& host,
                                    const py::object& ca_bundle, const std::optional<std::string>& proxy, int timeout) {
    // Owned by the unique_ptr from the start: when configure throws, the client is freed, and
    // Python never sees it.
    auto c = std::make_unique<Client>();
    // A client starts with an empty message sink and has one only for the length of a setter call,
    // inside set_or_raise.
    c->api.SetMessageSink({});
    configure(*c, secret_id, secret_key, engine, source, voice_format, host, ca_bundle, proxy, timeout);
    return c;
}

// Reads Python's os.environ, so it finds what the running program has put there. A variable that
// is set but empty counts as not set, which lets callers test one condition.
std::optional<std::string> from_environment(const char* name) {
    py::object value = py::module_::import("os").attr("environ").attr("get")(name);
    if (value.is_none()) return std::nullopt;
    std::string text = value.cast<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

// The path is converted before the turn is taken, so a bad path raises its own error even while
// the client is busy. The turn then lasts until the Outcome has been made. Cancel is the function
// that interrupts the wait.
Outcome submit(Client& c, const py::object& path) {
    const std::string uri = path_bytes(path);
    ClientTurn turn(c);
    return Outcome{run_blocking([&] { return c.api.Submit(uri); }, [&] { c.api.Cancel(); })};
}

// Works on a copy of the caller's data, made while the interpreter lock is held. Without the copy,
// another Python thread could change or resize a bytearray in the middle of the upload.
Outcome submit_audio(Client& c, const py::buffer& data) {
    std::string bytes;
    {
        // The block ends the buffer's view as soon as the copy is made; a bytearray cannot be
        // resized while a view on it is open.
        py::buffer_info view = data.request();
        // The size in bytes is elements times element size: a view of 100 16-bit samples has size
        // 100 and itemsize 2, so 200 bytes are copied.
        bytes.assign(static_cast<const char*>(view.ptr), static_cast<std::size_t>(view.size * view.itemsize));
    }
    ClientTurn turn(c);
    return Outcome{run_blocking([&] { return c.api.SubmitAudio(bytes); }, [&] { c.api.Cancel(); })};
}

// Takes the turn of the source, so its settings cannot change and no submission can start there
// during the copy. The new client is not yet known to another thread and needs no turn.
std::unique_ptr<Client> copy_of(Client& c) {
    ClientTurn turn(c);
    auto copy = std::make_unique<Client>();
    copy->api = c.api;
    return copy;
}

// Leaves out the secret id and the key, since a repr easily ends up in logs. Each text goes
// through Python's repr, which quotes it and escapes odd characters.
std::string repr(const Client& c) {
    std::string text = "<ombrel_dictra.Client host=" + std::string(py::repr(py::str(c.api.ServiceHost())));
    text += " engine=" + std::string(py::repr(py::str(c.api.qconfig.EngSerViceType)));
    text += " source=" + std::string(c.api.qconfig.SourceType == "0" ? "'url'" : "'file'");
    text += " voice_format=" + std::string(py::repr(py::str(c.api.qconfig.VoiceFormat))) + ">";
    return text;
}

// The library reports an unset text as empty; Python gets None for it.
py::object optional_text(const std::string& text) { return text.empty() ? py::object(py::none()) : py::str(text); }

}  // namespace

// The order inside a setter matters: whatever takes the turn gives RuntimeError on a busy client,
// while checks placed before it raise their own error first. The read-only properties and cancel()
// take no turn.
void bind_client(py::module_& m) {
    py::class_<Client>(m, "Client", R"(A client of the service: one recording at a time over one kept connection.

    client = Client(secret_id, secret_key, engine="16k", host="localhost:8443",
                    ca_bundle="ca.pem")
    outcome = client.submit("hello.wav")

engine is "8k" or "16k", source "file" (submit sends a local file) or "url"
(submit sends the recording's URL), voice_format "wav" or "mp3". host is
the service's host name with an optional ":port" (default: the build's
host), ca_bundle a PEM file of CA certificates to trust instead of the
system's, proxy an http://, https://, socks5:// or socks5h:// URL (default:
none, whatever the environment says), timeout each attempt's limit in
seconds (1 to 3600). A refused setting raises ValueError with the
library's message. The secret key is kept for signing only; it is never
shown.

One thread at a time: a second thread calling a Client that is busy gets
RuntimeError; give each thread a Client of its own, or use a Pool. Only
cancel() may be called from any thread. Every blocking call releases the
interpreter lock, and Ctrl-C in a blocking call cancels it and raises
KeyboardInterrupt.)")
        .def(py::init(&make_client), py::arg("secret_id"), py::arg("secret_key"), py::arg("engine") = "16k",
             py::arg("source") = "file", py::arg("voice_format") = "wav", py::arg("host") = py::none(),
             py::arg("ca_bundle") = py::none(), py::arg("proxy") = py::none(), py::arg("timeout") = 100)
        .def_static(
            "from_env",
            [](const std::string& engine, const std::string& source, const std::string& voice_format,
               std::optional<std::string> host, py::object ca_bundle, const std::optional<std::string>& proxy,
               int timeout) {
                const auto id = from_environment("OMBREL_SECRET_ID");
                const auto key = from_environment("OMBREL_SECRET_KEY");
                // Both credentials are needed, and an empty variable counts as missing, so setting
                // only one of them raises here before a client is made.
                if (!id || !key) throw py::value_error("OMBREL_SECRET_ID and OMBREL_SECRET_KEY must be set");
                // The environment is asked only when the argument was left out, so a host given in
                // the call wins.
                if (!host) host = from_environment("OMBREL_DICTRA_HOST");
                if (ca_bundle.is_none()) {
                    // Put back into ca_bundle as a Python str, so that it takes the same way
                    // through path_bytes as a bundle given in the call.
                    if (auto ca = from_environment("OMBREL_CA_BUNDLE")) ca_bundle = py::str(*ca);
                }
                return make_client(*id, *key, engine, source, voice_format, host, ca_bundle, proxy, timeout);
            },
            py::arg("engine") = "16k", py::arg("source") = "file", py::arg("voice_format") = "wav",
            py::arg("host") = py::none(), py::arg("ca_bundle") = py::none(), py::arg("proxy") = py::none(),
            py::arg("timeout") = 100,
            R"(A Client with the credentials of OMBREL_SECRET_ID and OMBREL_SECRET_KEY, and,
unless given here, the host of OMBREL_DICTRA_HOST and the CA bundle of
OMBREL_CA_BUNDLE. ValueError when the credentials are not set.)")
        .def("submit", &submit, py::arg("path"),
             R"(Sends one recording and returns its Outcome: a local file (str, bytes or
os.PathLike) when source is "file", its URL when source is "url". Failures
come back as the outcome's status, never as exceptions; Ctrl-C cancels the
submission and raises KeyboardInterrupt.)")
        .def("submit_audio", &submit_audio, py::arg("data"),
             R"(Sends bytes already in memory (bytes, bytearray, memoryview) as a file-mode
recording and returns its Outcome. Empty data is Status.INVALID_ARGUMENT.)")
        .def(
            "cancel", [](Client& c) { c.api.Cancel(); },
            R"(Stops the submission this client runs now, from any thread: it ends with
Status.CANCELLED within 200 ms. Does nothing when none runs.)")
        .def(
            "set_host",
            [](Client& c, const std::string& host) {
                ClientTurn turn(c);
                set_host(c, host);
            },
            py::arg("host"), "The service's host name with an optional \":port\", or a bracketed IPv6 address.")
        .def(
            "set_ca_bundle",
            [](Client& c, const py::object& path) {
                ClientTurn turn(c);
                set_ca_bundle(c, path);
            },
            py::arg("path"), "A PEM file of CA certificates to trust instead of the system's; None: the system's.")
        .def(
            "set_proxy",
            [](Client& c, const std::optional<std::string>& proxy) {
                ClientTurn turn(c);
                set_proxy(c, proxy);
            },
            py::arg("proxy"), "A proxy URL (http, https, socks5, socks5h); None: connect directly.")
        .def(
            "set_timeout",
            [](Client& c, int seconds) {
                ClientTurn turn(c);
                set_timeout(c, seconds);
            },
            py::arg("seconds"), "Each attempt's time limit, 1 to 3600 seconds.")
        .def(
            "set_max_answer_bytes",
            [](Client& c, const py::object& limit) {
                // In Python bool is a kind of int, so True would pass PyLong_Check and set a limit
                // of 1 byte; it is sorted out first.
                if (PyBool_Check(limit.ptr()) || !PyLong_Check(limit.ptr()))
                    throw py::type_error("the answer limit must be an int");
                // A number too large for long long, such as 2**70, sets overflow to 1 and raises
                // nothing by itself. The lambda below then returns false without calling the
                // library, and the caller gets the same ValueError as for other refused limits.
                int overflow = 0;
                const long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
                ClientTurn turn(c);
                set_or_raise(
                    c.api, [&] { return overflow == 0 && c.api.SetMaxAnswerBytes(n); },
                    "the answer limit must be 1 to 1073741824 bytes");
            },
            py::arg("n"),
            R"(The largest answer kept, 1 to 1073741824 bytes (default 1 MiB). A longer
answer ends the exchange with Status.ANSWER_TOO_LARGE as soon as it passes n.)")
        .def(
            "set_retry_policy",
            [](Client& c, int attempts, const py::object& first_pause, const py::object& longest_pause) {
                // Both pauses are converted before the turn is taken, each with its own name for
                // the error message: 0.5 becomes 500 ms. Whether first is at most longest is left
                // to the library.
                const auto first = milliseconds_of(first_pause, "first_pause", kLongestPauseSeconds);
                const auto longest = milliseconds_of(longest_pause, "longest_pause", kLongestPauseSeconds);
                ClientTurn turn(c);
                set_or_raise(
                    c.api, [&] { return c.api.SetRetryPolicy(attempts, first, longest); },
                    "the retry policy needs 1 to 100 attempts and first_pause <= longest_pause");
            },
            py::arg("attempts"), py::arg("first_pause") = 0.5, py::arg("longest_pause") = 30.0,
            R"(Up to attempts tries in all (1 to 100; 1, the default, retries nothing).
Retried are transport errors, time-outs and answers of HTTP 429 or 5xx.
Before try k+1 the client pauses a random time up to
min(longest_pause, first_pause * 2**(k-1)), and at least what a Retry-After
asks. Pauses are seconds (int, float or datetime.timedelta), 0 <=
first_pause <= longest_pause <= 3600.)")
        .def(
            "set_encoding_threads",
            [](Client& c, std::optional<int> n) {
                // Negative numbers must be stopped here, because None is passed to the library as
                // -1: without this test, -1 from Python would quietly select the automatic choice.
                if (n && *n < 0) throw py::value_error("the encoding threads must be 0 to 64, or None");
                ClientTurn turn(c);
                set_or_raise(
                    c.api, [&] { return c.api.SetEncodingThreads(n.value_or(-1)); },
                    "the encoding threads must be 0 to 64, or None for the automatic choice");
            },
            py::arg("n"),
            "At most n threads (0 to 64) encode a large recording beside the caller's; None: the library chooses.")
        .def(
            "set_progress_callback",
            [](Client& c, const py::object& callback) {
                // Checked when the callback is set, so a mistake shows at this line of the
                // caller's program and not in the middle of an upload.
                if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
                    throw py::type_error("the progress callback must be callable or None");
                ClientTurn turn(c);
                if (callback.is_none()) {
                    // An empty sink takes out the callback set before.
                    c.api.SetProgressSink({});
                    return;
                }
                // The sink outlives this call, so the lambda captures the PyCallable by value; a
                // reference to this local would be dead by the first progress report.
                PyCallable call(callback);
                c.api.SetProgressSink([call](std::int64_t sent, std::int64_t total) { call(sent, total); });
            },
            py::arg("callback"),
            R"(callback(sent, total) while an upload runs: request bytes handed to the
connection, of total. At most 20 calls a second, and one at the end; on the
thread that runs the submission, with the interpreter lock held. An
exception it raises goes to sys.unraisablehook. None: no callback.)")
        .def(
            "set_retry_callback",
            [](Client& c, const py::object& callback) {
                // The same steps as for the progress callback, with a sink of its own, so setting
                // or clearing one leaves the other in place.
                if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
                    throw py::type_error("the retry callback must be callable or None");
                ClientTurn turn(c);
                if (callback.is_none()) {
                    c.api.SetRetrySink({});
                    return;
                }
                PyCallable call(callback);
                // pybind11 converts the retry into a RetryEvent for the call, which works only
                // once bind_outcome has registered that type.
                c.api.SetRetrySink([call](const OmbrelDictraRetry& retry) { call(retry); });
            },
            py::arg("callback"),
            R"(callback(event: RetryEvent) before each retry's pause, on the thread that
runs the submission, with the interpreter lock held. An exception it raises
goes to sys.unraisablehook. None: no callback.)")
        .def_property_readonly("secret_id", [](const Client& c) { return c.api.qconfig.SecretId; })
        .def_property_readonly("engine", [](const Client& c) { return c.api.qconfig.EngSerViceType; })
        .def_property_readonly("source",
                               [](const Client& c) { return c.api.qconfig.SourceType == "0" ? "url" : "file"; })
        .def_property_readonly("voice_format", [](const Client& c) { return c.api.qconfig.VoiceFormat; })
        .def_property_readonly("host", [](const Client& c) { return c.api.ServiceHost(); })
        .def_property_readonly("ca_bundle",
                               [](const Client& c) -> py::object {
                                   // An empty path means that no bundle is set. A path goes back
                                   // through path_text, the counterpart of the path_bytes that
                                   // took it in.
                                   if (c.api.CaBundle().empty()) return py::none();
                                   return path_text(c.api.CaBundle());
                               })
        .def_property_readonly("proxy", [](const Client& c) { return optional_text(c.api.Proxy()); })
        .def_property_readonly("timeout", [](const Client& c) { return c.api.Timeout(); })
        .def_property_readonly("max_answer_bytes", [](const Client& c) { return c.api.MaxAnswerBytes(); })
        .def_property_readonly("encoding_threads",
                               [](const Client& c) -> py::object {
                                   // A negative count is the automatic choice, shown as None; 0 is
                                   // a real setting and stays 0. This mirrors the -1 that
                                   // set_encoding_threads passes for None.
                                   const int n = c.api.EncodingThreads();
                                   if (n < 0) return py::none();
                                   return py::int_(n);
                               })
        .def("__copy__", &copy_of, "A client with every setting of this one and a connection of its own.")
        .def(
            "__deepcopy__", [](Client& c, const py::object&) { return copy_of(c); }, py::arg("memo"))
        .def("__repr__", &repr);
}

}  // namespace ombrel_dictra_py
