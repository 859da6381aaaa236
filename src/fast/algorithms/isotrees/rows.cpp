/*
 * Turns any array-like X into the Rows view that the isolation forest kernels read. It keeps one
 * of the six listed element types, converting any other type to float64. It then makes the data
 * native-byte-order and C-contiguous, records the row and column counts, and stores the final
 * array so the raw pointer stays valid.
 */
#include "algorithms/isotrees/rows.hpp"

#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include <limits>
#include <string>

namespace zf::isotrees {

Rows rows_of(Call &c, py::handle X) {
    py::object np = c.lookup("np");
    py::object arr = np.attr("asarray")(X);
    const int64_t ndim = to_int64(arr.attr("ndim"));
    // A zero-dimensional array has the empty shape (), so this raises the same error that reading
    // shape[0] would.
    if (ndim == 0) throw py::index_error("tuple index out of range");
    if (ndim > 2) {
        throw py::value_error("X must be a two-dimensional array of samples, got " +
                              std::to_string(ndim) + " dimensions");
    }
    py::object dt = arr.attr("dtype");
    const std::string kind = py::str(dt.attr("kind"));
    const int64_t itemsize = to_int64(dt.attr("itemsize"));
    Rows r;
    bool known = true;
    if (kind == "f" && itemsize == 8) r.dtype = DType::F64;
    else if (kind == "f" && itemsize == 4) r.dtype = DType::F32;
    else if (kind == "f" && itemsize == 2) r.dtype = DType::F16;
    else if (kind == "f" && itemsize == static_cast<int64_t>(sizeof(long double)) &&
             std::numeric_limits<long double>::digits == 64)
        r.dtype = DType::F80;
    else if (kind == "i" && itemsize == 8) r.dtype = DType::I64;
    else if (kind == "u" && itemsize == 8) r.dtype = DType::U64;
    else known = false;
    if (!known) {
        arr = arr.attr("astype")(np.attr("float64"));
        r.dtype = DType::F64;
    } else if (!truthy(dt.attr("isnative"))) {
        // Only the byte order changes here, because the kernels load the elements directly.
        arr = arr.attr("astype")(dt.attr("newbyteorder")("="));
    }
    arr = np.attr("ascontiguousarray")(arr);
    py::tuple shape = arr.attr("shape");
    r.n = to_int64(shape[0]);
    // For example, shape (5, 3) gives n = 5 and d = 3, while shape (5,) gives n = 5 and d = -1.
    r.d = ndim == 2 ? to_int64(shape[1]) : -1;
    // The flattened nodes store the column as int32, so d must fit in it.
    if (r.d > std::numeric_limits<int32_t>::max()) throw py::value_error("X has too many columns");
    py::buffer_info info = py::buffer(arr).request();
    r.data = info.ptr;
    // Holding the final array keeps info.ptr valid once info goes out of scope.
    r.array = arr;
    return r;
}

} // namespace zf::isotrees
