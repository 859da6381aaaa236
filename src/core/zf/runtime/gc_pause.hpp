// Python's garbage collector paused while many objects are made at once.
#pragma once

#include <Python.h>

namespace zf {

// Pauses the collector for its lifetime and then restores its former state,
// also when leaving by an exception.
class GcPaused {
  public:
    GcPaused() : was_enabled_(PyGC_Disable()) {}
    ~GcPaused() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPaused(const GcPaused &) = delete;
    GcPaused &operator=(const GcPaused &) = delete;

  private:
    int was_enabled_;
};

} // namespace zf
