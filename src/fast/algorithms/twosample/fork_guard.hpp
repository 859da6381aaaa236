// The two-sample test beside os.fork: a fork waits (10 s at most) until no
// other thread holds NumPy's generator lock for a test or runs one of its
// products, and no test takes the lock or starts a product until the fork is
// done. The child would otherwise find the lock held for good by a thread
// that does not exist there, and OpenBLAS's own fork handler waits for ever
// for a product under way.
//
// The forking thread's own holds never hold its fork up (Python code that a
// test runs may fork: a matrix's __matmul__, say); the child starts with
// exactly those holds, the only ones whose thread exists there.
#pragma once

#include "zf/runtime/func.hpp"

namespace zf::twosample {

// At module load, with the GIL held: registers the fork handlers.
void install_fork_guard();

// Holds forks off while it lives; with the GIL held. A thread's holds nest.
class ForkHold {
  public:
    ForkHold();
    ~ForkHold();
    ForkHold(const ForkHold &) = delete;
    ForkHold &operator=(const ForkHold &) = delete;
};

// Holds the lock of a NumPy generator (`rng`), as its own methods do while
// they draw, and forks off meanwhile; with the GIL held.
class GeneratorLock {
  public:
    explicit GeneratorLock(py::handle rng);
    ~GeneratorLock();
    GeneratorLock(const GeneratorLock &) = delete;
    GeneratorLock &operator=(const GeneratorLock &) = delete;

  private:
    ForkHold no_fork_;
    py::object lock_;
};

// Whether the calling thread holds a generator's lock through a
// GeneratorLock: it must not end then (the generator would stay locked for
// good).
bool holds_generator_lock();

} // namespace zf::twosample
