#include "zf/runtime/daemon_call.hpp"

#include "zf/runtime/module.hpp"
#include "zf/runtime/names.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

namespace zf {

void park_locked(py::handle lock, const std::function<void()> &body) {
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(lock));
    py::object exit = get_attr(type, ZF_NAME("__exit__"));
    park_call(get_attr(type, ZF_NAME("__enter__")), lock);
    try_finally([&] { as_python_error(body); },
                [&] { park_call(exit, lock, py::none(), py::none(), py::none()); });
}

} // namespace zf
