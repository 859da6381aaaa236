// The evaluation timer's decisions shared between the processes of a run:
// the world's main process decides at every step end and the others follow
// it, through the default group's key-value store.
#pragma once

#include "zf/runtime/func.hpp"

#include <optional>

namespace zf::timer_sharing {

// At the start of every training run, on every process that holds the
// callback: the run joins the others anew, so that it finds its own set-up
// (which processes hold the callback) whatever the runs before it found. A
// process that lost a decision stays out of step for the rest of its group.
void start_over();

// torch.distributed while a group of more than one process is initialised,
// else none.
py::object process_group_module();

// The main process's `flag` of this step end, on every process of the
// default group of `dist` (torch.distributed) that holds the callback; the
// waits are bounded by `args.ddp_timeout`, each side's at the join of a run by
// half of it. Empty where nothing is shared (the processes did not all join
// in time, or the store failed before this one confirmed): the failure is
// logged once and the step end goes on alone. Raises RuntimeError once this
// process has lost a decision.
std::optional<bool> shared_flag(const Call &c, py::handle dist, py::handle args, bool flag);

} // namespace zf::timer_sharing
