/*
 * Shows Python the result of a submission, its timings and the event given to retry callbacks. The
 * types are read-only views of the library's structs, with texts decoded by utf8_text and status
 * codes turned into members of the Python Status. Judging an answer goes through reading(), which
 * error() and raise_for_status() share, so the two agree on what counts as a failure when they
 * look at the same pointer.
 */
#include "ombrel_dictra/answer_fields.h"

#include "bindings.h"
#include "outcome.h"
#include "text.h"

namespace ombrel_dictra_py {

namespace {

namespace audio = ombrel_dictra::audio;

// Returns its own argument, so the check can stand inside a call. The reference is good only as
// long as the caller's string, which here is a parameter that outlives the use.
const std::string& checked_pointer(const std::string& pointer) {
    const std::string why = audio::check_json_pointer(pointer);
    if (!why.empty()) throw py::value_error(why);
    return pointer;
}

// The dictra reading of an outcome: ok for a 2xx answer, else its error.
audio::AnswerReading reading(const Outcome& o, const std::string& error_pointer) {
    audio::AnswerFields fields;
    // Only the error pointer is set; the other fields keep their defaults, because the callers of
    // this function use just ok and error.
    fields.error_pointer = checked_pointer(error_pointer);
    return audio::read_outcome(o.value, fields);
}

// Shows only what applies: the HTTP status when an answer came, the message when ok is false. An
// answered 503 after two tries thus shows http_status=503 and attempts=2 but no message, since an
// answer did arrive.
std::string repr(const Outcome& o) {
    std::string text = "<Outcome ";
    text += OmbrelDictraStatusName(o.value.status);
    if (o.value.http_status != 0) text += " http_status=" + std::to_string(o.value.http_status);
    text += " attempts=" + std::to_string(o.value.attempts);
    if (!o.value.ok()) text += " message=" + std::string(py::repr(py::str(o.value.message)));
    return text + ">";
}

}  // namespace

void bind_outcome(py::module_& m) {
    // Outcome.timings returns a copy, so a Timings object can be kept after its Outcome is gone.
    py::class_<OmbrelDictraTimings>(m, "Timings", R"(How the last attempt went, as libcurl measured it.

The phase times are microseconds from that attempt's start: resolve_us
(name resolved), connect_us (TCP connected), tls_us (TLS handshake done),
first_byte_us (first answer byte). total_us is the whole submission, every
attempt and pause. bytes_sent and bytes_received are the last attempt's
request and answer bodies; a reused kept connection shows
reused_connection and phase times near 0.)")
        .def_readonly("resolve_us", &OmbrelDictraTimings::resolve_us)
        .def_readonly("connect_us", &OmbrelDictraTimings::connect_us)
        .def_readonly("tls_us", &OmbrelDictraTimings::tls_us)
        .def_readonly("first_byte_us", &OmbrelDictraTimings::first_byte_us)
        .def_readonly("total_us", &OmbrelDictraTimings::total_us)
        .def_readonly("bytes_sent", &OmbrelDictraTimings::bytes_sent)
        .def_readonly("bytes_received", &OmbrelDictraTimings::bytes_received)
        .def_readonly("reused_connection", &OmbrelDictraTimings::reused_connection)
        .def("__repr__", [](const OmbrelDictraTimings& t) {
            // Written as True and False, as Python would show them; std::to_string would give 1
            // and 0.
            return "<Timings total_us=" + std::to_string(t.total_us) + " bytes_sent=" + std::to_string(t.bytes_sent) +
                   " reused_connection=" + (t.reused_connection ? "True" : "False") + ">";
        });

    // ok and raise_for_status() apply different rules: for an HTTP 503 answer ok is True, yet
    // raise_for_status() raises, because it asks for a 2xx status. Code that wants the recognised
    // text should therefore not rely on ok alone.
    py::class_<Outcome>(m, "Outcome", R"(What became of one submission.

status is a Status; ok is True when an answer arrived, whatever its HTTP
status (http_status tells it; 0 when none arrived). answer is the answer's
body as text (answer_bytes as it came), empty unless ok. message is the
library's short message for a failure, detail the longer one for people.
attempts counts the tries made, timings how the last one went.

text() and error() read the answer as dictra does; raise_for_status()
raises SubmissionError unless a 2xx answer arrived.)")
        .def_property_readonly("status", [](const Outcome& o) { return status_member(o.value.status); })
        .def_property_readonly("ok", [](const Outcome& o) { return o.value.ok(); })
        .def_property_readonly("http_status", [](const Outcome& o) { return o.value.http_status; })
        .def_property_readonly("answer", [](const Outcome& o) { return utf8_text(o.value.answer); })
        .def_property_readonly("answer_bytes", [](const Outcome& o) { return py::bytes(o.value.answer); })
        .def_property_readonly("message", [](const Outcome& o) { return utf8_text(o.value.message); })
        .def_property_readonly("detail", [](const Outcome& o) { return utf8_text(o.value.detail); })
        .def_property_readonly("attempts", [](const Outcome& o) { return o.value.attempts; })
        .def_property_readonly("timings", [](const Outcome& o) { return o.value.timings; })
        .def(
            "text",
            [](const Outcome& o, const std::string& pointer) {
                // Reads the body without looking at the HTTP status, so an error answer is
                // searched as well and gives "" when it has no string there.
                return audio::text_of_answer(o.value.answer, checked_pointer(pointer));
            },
            py::arg("pointer") = "/result",
            R"(The string at the RFC 6901 JSON Pointer in the answer; "" when the answer is
not JSON or holds no string there. ValueError for a pointer that is not one.)")
        .def(
            "error",
            [](const Outcome& o, const std::string& pointer) -> py::object {
                // The pointer is checked even for a 2xx answer, so a malformed one raises
                // ValueError whatever the outcome was.
                audio::AnswerReading read = reading(o, pointer);
                if (read.ok) return py::none();
                return py::str(read.error);
            },
            py::arg("pointer") = "/error",
            R"(None for a 2xx answer, else what went wrong in dictra's words: "HTTPStatus:
HTTP 503" and the service's own reason (its "code" and "message" at the
pointer), or the status's name and the detail ("Timeout: ...").)")
        .def(
            "json",
            [](const Outcome& o) { return py::module_::import("json").attr("loads")(py::bytes(o.value.answer)); },
            "The answer parsed by json.loads (ValueError when it is not JSON).")
        .def(
            "raise_for_status",
            [](py::object self) {
                // Refers to the Outcome inside self and returns self, so the caller gets the same
                // object back and the exception carries it too.
                const Outcome& o = self.cast<const Outcome&>();
                // The pointer is fixed here; for a service that puts its reason elsewhere, error()
                // with another pointer gives the fuller text.
                audio::AnswerReading read = reading(o, "/error");
                if (!read.ok) raise_python_error("SubmissionError", read.error, self);
                return self;
            },
            "Returns the outcome when a 2xx answer arrived; raises SubmissionError otherwise.")
        .def("__repr__", &repr);

    // Must be registered before a retry callback runs, since pybind11 cannot convert the event
    // otherwise. The pause is kept in milliseconds and divided by 1000.0, a floating-point number,
    // so 1500 gives 1.5 and not 1.
    py::class_<OmbrelDictraRetry>(m, "RetryEvent", R"(One retry, as the retry callback is told of it before the pause.

attempt is the attempt that failed (1 for the first), status and
http_status say why (http_status for a 429 or 5xx answer), message is the
outcome's message, pause the seconds before the next attempt.)")
        .def_property_readonly("attempt", [](const OmbrelDictraRetry& r) { return r.attempt; })
        .def_property_readonly("status", [](const OmbrelDictraRetry& r) { return status_member(r.status); })
        .def_property_readonly("http_status", [](const OmbrelDictraRetry& r) { return r.http_status; })
        .def_property_readonly("message", [](const OmbrelDictraRetry& r) { return utf8_text(r.message); })
        .def_property_readonly("pause", [](const OmbrelDictraRetry& r) { return r.pause.count() / 1000.0; })
        .def("__repr__", [](const OmbrelDictraRetry& r) {
            // Leaves out message and pause; http_status is printed even when it is 0, unlike in
            // the repr of Outcome.
            return "<RetryEvent attempt=" + std::to_string(r.attempt) + " " + OmbrelDictraStatusName(r.status) +
                   " http_status=" + std::to_string(r.http_status) + ">";
        });

    // The number is cast to the enum as it comes, so a code that belongs to no status also reaches
    // OmbrelDictraStatusName.
    m.def(
        "_status_name", [](int code) { return OmbrelDictraStatusName(static_cast<OmbrelDictraStatus>(code)); },
        py::arg("code"), "The library's name of a status code (for the tests).");
}

}  // namespace ombrel_dictra_py
