"""End-to-end demonstration on a tiny model, run by `make demo`."""

import json

from rich.console import Console


def main():
    console = Console()
    console.rule("[bold cyan]Parameter encryption")
    from zentory_sdk.fast.args import decrypt_param, encrypt_param
    token = encrypt_param("api-token-123")
    console.print(f"encrypted: {token}\ndecrypted: {decrypt_param(token)}")

    console.rule("[bold cyan]Default DeepSpeed configuration")
    from zentory_sdk.fast.train.deepspeed import deepspeed1
    console.print(json.dumps(deepspeed1["zero_optimization"], indent=2))

    console.rule("[bold cyan]Adaptive log buffer")
    from zentory_sdk.fast.train.sparselog import AdaptiveLogBuffer
    buf = AdaptiveLogBuffer(max_size=8)
    for step in range(1, 101):
        buf.add({"step": step, "loss": 1.0 / step})
    console.print(f"kept steps {[e['step'] for e in buf.to_list()]} at factor {buf.skip_factor}")


if __name__ == "__main__":
    main()
