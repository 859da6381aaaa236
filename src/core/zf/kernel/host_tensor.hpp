// Direct access to the elements of plain host tensors, for kernels that read
// a tensor's memory in C++ instead of going through torch operations.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zf {
namespace py = pybind11;

enum class HostElem { F32, F64, F16, BF16 };

struct HostTensor {
    HostElem elem;
    std::vector<int64_t> shape;
    int64_t numel;
    void *data;

    // Size of dimension 0 and of one row flattened from dimension 1 on, as
    // `flatten(1)` lays a contiguous tensor out (needs at least two dimensions).
    int64_t rows() const { return shape[0]; }
    int64_t row_width() const {
        int64_t w = 1;
        for (size_t i = 1; i < shape.size(); ++i) w *= shape[i];
        return w;
    }
};

// The element memory of `t` when `t` is exactly the tensor type of `torch`
// (a subclass may override any operation), on the CPU, strided, contiguous,
// outside autograd (`requires_grad` false) and of element type float32,
// float64, float16 or bfloat16; none for anything else, and also when the
// tensor refuses one of the queries (a tensor without storage). `torch` is
// the torch module as the caller looked it up. The view stays valid while the
// caller holds the GIL and a reference to `t`, and runs no Python code that
// could resize or free the tensor.
std::optional<HostTensor> host_tensor(py::handle torch, py::handle t);

} // namespace zf
