#include "bindings.h"

namespace ombrel_dictra_py {

namespace {

// The module (set at import) keeps what is looked up later as attributes
// of its own, so that the borrowed handles below stay valid as long as it.
py::handle this_module;
py::handle statuses;  // Status members in the library's order, once read

}  // namespace

void load_python_types(py::module_& m) { this_module = m; }

py::object status_member(OmbrelDictraStatus status) {
    if (!statuses) {
        // At the first status read: enum costs a few milliseconds at start.
        py::object members = py::module_::import("ombrel_dictra._status").attr("BY_CODE");
        this_module.attr("_statuses") = members;
        statuses = members;
    }
    const auto code = static_cast<std::size_t>(status);
    py::tuple members = py::reinterpret_borrow<py::tuple>(statuses);
    if (code >= members.size()) throw py::value_error("a status this package does not know");
    return members[code];
}

void raise_python_error(const char* kind, const std::string& message, const py::object& payload) {
    py::object type = py::module_::import("ombrel_dictra._errors").attr(kind);
    py::object error = type(message, payload);
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

std::string without_line_break(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

}  // namespace ombrel_dictra_py
