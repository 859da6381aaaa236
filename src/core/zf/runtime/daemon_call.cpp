/*
 * Implements park_locked by running body within the lock through with_context.
 */
#include "zf/runtime/daemon_call.hpp"

#include "zf/runtime/module.hpp"

namespace zf {

void park_locked(py::handle lock, const std::function<void()> &body) {
    with_context(lock, [&](py::handle) { body(); }, ExitSees::nothing);
}

} // namespace zf
