// Checkpoint callback of a training run: saves at the start, after every
// evaluation and at the end, and uploads every save as an adapter revision.
#include "train/callbacks/checkpoint.hpp"

ZF_MODULE(m) {
    m.from("zentory_sdk.fast.train.callbacks.statistic", {"StatisticsCollectionCallback"});
    zf::checkpoint::define_class(m, zf::checkpoint::Variant::Full);
}
