# One line per extension module.
zf_add_module(zentory_sdk.fast.args)
zf_add_module(zentory_sdk.fast.train.deepspeed)
zf_add_module(zentory_sdk.fast.train.sparselog)
