/*
 * Exposes PoolCore to Python and gives each submission a ticket through which it can be cancelled
 * or queried. Paths and audio alike become a byte string first, so a bad argument raises before
 * anything is queued. The ticket then hands the same job pointer back to its pool.
 */
#include "bindings.h"
#include "client.h"
#include "path_arg.h"
#include "pool.h"

namespace ombrel_dictra_py {

namespace {

// A submission's handle for its future: the job, and the pool it is in
// (kept alive by it, so that a pool whose futures are still held goes on).
struct Ticket {
    std::shared_ptr<Job> job;
    py::object core;
    PoolCore& pool() const { return core.cast<PoolCore&>(); }
};

std::unique_ptr<PoolCore> make_core(Client& client, int connections) {
    // Held until the pool has copied client.api, so no other thread's turn overlaps the copy;
    // RuntimeError if one has it now.
    ClientTurn turn(client);
    return std::make_unique<PoolCore>(client.api, connections);
}

Ticket submit(py::object self, const py::object& path, py::object done) {
    PoolCore& core = self.cast<PoolCore&>();
    // Braces evaluate left to right: self is moved only after core, a reference into it, has been
    // used.
    return Ticket{core.submit(path_bytes(path), false, std::move(done)), std::move(self)};
}

Ticket submit_audio(py::object self, const py::buffer& data, py::object done) {
    PoolCore& core = self.cast<PoolCore&>();
    std::string bytes;
    {
        // The view ends with this block, before the job is queued; the job owns its copy.
        py::buffer_info view = data.request();
        // size counts elements, not bytes: 100 two-byte samples give 200.
        bytes.assign(static_cast<const char*>(view.ptr), static_cast<std::size_t>(view.size * view.itemsize));
    }
    return Ticket{core.submit(std::move(bytes), true, std::move(done)), std::move(self)};
}

}  // namespace

void bind_pool(py::module_& m) {
    py::class_<Ticket>(m, "_Ticket", "One submission of a Pool, as its future holds it.")
        .def("cancel", [](Ticket& t) { return t.pool().cancel(t.job); })
        .def("running", [](Ticket& t) { return t.pool().running(t.job); });

    py::class_<PoolCore>(m, "_PoolCore", "The queue and threads under Pool.")
        .def(py::init(&make_core), py::arg("client"), py::arg("connections"))
        .def("submit", &submit, py::arg("path"), py::arg("done"))
        .def("submit_audio", &submit_audio, py::arg("data"), py::arg("done"))
        .def("cancel_all", &PoolCore::cancel_all)
        .def("shutdown", &PoolCore::shutdown, py::arg("wait"), py::arg("cancel"))
        .def_property_readonly("connections", &PoolCore::connections)
        .def_property_readonly("waiting", &PoolCore::waiting)
        .def_property_readonly("closed", &PoolCore::closed);

    m.def("_shutdown_every_pool", &shutdown_every_pool,
          "Cancels and waits for every pool's submissions (registered with atexit).");
}

}  // namespace ombrel_dictra_py
