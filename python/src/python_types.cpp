
#include "bindings.h"

namespace ombrel_dictra_py {

namespace {

// Borrowed: the module ombrel_dictra._status holds them until the
// interpreter ends, and nothing here is used after that.
py::handle status_module;
py::handle statuses;  // Status members in the library's order

}  // namespace

void load_python_types() {
    py::module_ module = py::module_::import("ombrel_dictra._status");
    status_module = module;
    statuses = module.attr("BY_CODE");
}

py::object status_member(OmbrelDictraStatus status) {
    const auto code = static_cast<std::size_t>(status);
    py::tuple members = py::reinterpret_borrow<py::tuple>(statuses);
    if (code >= members.size()) throw py::value_error("a status this package does not know");
    return members[code];
}

void raise_python_error(const char* kind, const std::string& message, const py::object& payload) {
    py::object type = status_module.attr(kind);
    py::object error = type(message, payload);
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

std::string without_line_break(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

}  // namespace ombrel_dictra_py
