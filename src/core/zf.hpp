// The shared layer of the package's extension modules: what each header
// holds, by kind. A module includes the headers it uses; this index lists
// them all (and includes them, for code that wants the whole layer).
//
// Binding runtime (zf/runtime/): Python-level objects written in C++.
//   func.hpp         functions with real signatures, parameters by name, the
//                    one translation of C++ exceptions into Python errors,
//                    late lookup of module-level names (Call::lookup)
//   module.hpp       module set-up: imports bound as attributes, classes
//                    (ClassDef), constants
//   pycall.hpp       attribute, item and method calls, mapping get, text
//                    join, the "except Exception" wrapper
//   pyops.hpp        truth tests, comparisons, membership, unpacking,
//                    try/finally
//   names.hpp        interned names (ZF_NAME, name_tuple)
//   markup.hpp       console lines that carry outside text, and their print
//   daemon_call.hpp  Python calls from threads that may run at interpreter
//                    exit (which of them must be parked, and why)
//   gil.hpp          giving the GIL up around native work; the exit gate
//   gc_pause.hpp     the garbage collector paused over a block
//
// Kernel helpers (zf/kernel/): native numeric code, no Python objects.
//   host_tensor.hpp  element memory of plain host tensors
//   float16.hpp      float16 and bfloat16 decoding
//   mt19937.hpp      NumPy's legacy Mersenne-Twister stream
//   parallel.hpp     work split over threads
//   cpu.hpp          processor features, probed once
//
// Code of one subsystem lives next to the modules that use it, not here:
// src/fast/display.* (the progress displays),
// src/fast/train/layer_scorer/scorer_frame.* (scorers, rank estimator),
// src/fast/train/callbacks/checkpoint.* and trainer_hooks.* (the trainer
// callbacks), src/fast/algorithms/isotrees/ (the isolation forest's parts).
#pragma once

#include "zf/runtime/daemon_call.hpp"
#include "zf/runtime/func.hpp"
#include "zf/runtime/gc_pause.hpp"
#include "zf/runtime/gil.hpp"
#include "zf/runtime/markup.hpp"
#include "zf/runtime/module.hpp"
#include "zf/runtime/names.hpp"
#include "zf/runtime/pycall.hpp"
#include "zf/runtime/pyops.hpp"

#include "zf/kernel/cpu.hpp"
#include "zf/kernel/float16.hpp"
#include "zf/kernel/host_tensor.hpp"
#include "zf/kernel/mt19937.hpp"
#include "zf/kernel/parallel.hpp"
