// Module entry of _quantization_vexl_b3d5a06: registers the four operators while the library
// loads; the Python module itself is empty and the operators are reached through
// torch.ops._quantization_vexl_b3d5a06.

#define Py_LIMITED_API 0x03090000
#include <Python.h>

#include <torch/library.h>

#include <exception>
#include <optional>
#include <string>

#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

static void TORCH_LIBRARY_init__quantization_vexl_b3d5a06(torch::Library& ops)
{
    ops.def("w8_a16_gemm(Tensor input, Tensor weight, Tensor scale) -> Tensor");
    ops.impl("w8_a16_gemm", c10::DispatchKey::CUDA, &w8_a16_gemm_forward_cuda);
    // Writes output and returns that same tensor: the result aliases it.
    ops.def("w8_a16_gemm_(Tensor input, Tensor weight, Tensor scale, Tensor(a!) output, int m, int n, int k) -> "
            "Tensor(a!)");
    ops.impl("w8_a16_gemm_", c10::DispatchKey::CUDA, &w8_a16_gemm_forward_cuda_);
    ops.def("preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor");
    ops.impl("preprocess_weights", c10::DispatchKey::CPU, &preprocess_weights_cuda);
    ops.def("quant_weights(Tensor origin_weight, ScalarType quant_type,bool return_unprocessed_quantized_tensor) -> "
            "Tensor[]");
    ops.impl("quant_weights", c10::DispatchKey::CPU, &symmetric_quantize_last_axis_of_tensor);
}

namespace {

// The operator library, alive from load to exit. A registration that fails (say, the
// namespace is already taken by another copy of the module) is kept as an import error
// instead of ending the process from a static initialiser.
struct OperatorRegistration {
    std::optional<torch::Library> library;
    std::string error;

    OperatorRegistration()
    {
        try {
            library.emplace(torch::Library::DEF, "_quantization_vexl_b3d5a06", std::nullopt,
                            "/build/source/torch-ext/torch_binding", 6);
            TORCH_LIBRARY_init__quantization_vexl_b3d5a06(*library);
        }
        catch (const c10::Error& e) {
            library.reset();
            error = e.what_without_backtrace();
        }
        catch (const std::exception& e) {
            library.reset();
            error = e.what();
        }
    }
};

const OperatorRegistration registration;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quantization_vexl_b3d5a06",  // m_name
    nullptr,                       // m_doc
    0,                             // m_size
    nullptr,                       // m_methods
    nullptr,                       // m_slots
    nullptr,                       // m_traverse
    nullptr,                       // m_clear
    nullptr,                       // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit__quantization_vexl_b3d5a06(void)
{
    if (!registration.library) {
        PyErr_SetString(PyExc_ImportError,
                        ("_quantization_vexl_b3d5a06: operator registration failed: " + registration.error).c_str());
        return nullptr;
    }
    return PyModule_Create2(&module_definition, PYTHON_ABI_VERSION);
}
