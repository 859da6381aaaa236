"""Tiny models and a recording progress bar shared by the layer scoring and
rank estimation tests."""

from types import SimpleNamespace

import rich.progress
import torch
from torch import nn


class RecordingProgress(rich.progress.Progress):
    """The real rich bar, remembering how it was built, its tasks, its updates
    and how it was left."""

    made = []

    def __init__(self, *columns, **kw):
        super().__init__(*columns, **kw)
        self.given_columns, self.given_kw = columns, kw
        self.added, self.updates, self.exited_with = [], [], "not exited"
        RecordingProgress.made.append(self)

    def add_task(self, description, **kw):
        self.added.append((description, kw))
        return super().add_task(description, **kw)

    def update(self, task, **kw):
        self.updates.append(kw)
        return super().update(task, **kw)

    def __exit__(self, exc_type, exc, tb):
        self.exited_with = exc_type
        return super().__exit__(exc_type, exc, tb)


def record_progress(monkeypatch, *modules):
    """Makes the modules build RecordingProgress bars; returns the list of bars made."""
    RecordingProgress.made = []
    for mod in modules:
        monkeypatch.setattr(mod, "Progress", RecordingProgress)
    return RecordingProgress.made


def hooks_left(model):
    return sum(len(m._backward_hooks) + len(m._forward_hooks) for m in model.modules())


class TwoLayer(nn.Module):
    """4 -> 6 -> 3; the output carries `loss`. Raises `fail` at call `fail_at`."""

    def __init__(self, fail_at=None, fail=RuntimeError("boom"), loss_none=False):
        super().__init__()
        self.layer1 = nn.Linear(4, 6)
        self.layer2 = nn.Linear(6, 3)
        self.calls = 0
        self.fail_at, self.fail, self.loss_none = fail_at, fail, loss_none

    def forward(self, x, note=None):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.fail
        out = self.layer2(self.layer1(x))
        return SimpleNamespace(loss=None if self.loss_none else ((out - 1.0) ** 2).mean())


class Emit(nn.Module):
    """A layer whose output is whatever `make(x)` returns for its input."""

    def __init__(self, make):
        super().__init__()
        self.make = make

    def forward(self, x):
        return self.make(x)


class Net(nn.Module):
    """One weight (so the model has a device) and the given layers in order,
    each applied to the input."""

    def __init__(self, **layers):
        super().__init__()
        self.anchor = nn.Parameter(torch.zeros(1))
        self.calls = 0
        for name, layer in layers.items():
            setattr(self, name, layer)
        self.order = list(layers)

    def forward(self, x, **_):
        self.calls += 1
        for name in self.order:
            getattr(self, name)(x)


class SequenceConv(nn.Module):
    """A Conv1d over the sequence axis of (batch, length, channels) rows,
    between two transposes, as audio and state-space blocks use it: the
    block's output is a transposed view, and the gradient reaching the
    convolution's output is not contiguous."""

    def __init__(self, channels):
        super().__init__()
        self.conv = nn.Conv1d(channels, channels, kernel_size=3, padding=1)

    def forward(self, x):
        return self.conv(x.transpose(1, 2)).transpose(1, 2)


class ConvBetweenTransposes(nn.Module):
    """(batch, length, 4) -> Linear -> SequenceConv(6) -> Linear -> 3; the
    output carries `loss`."""

    layer_paths = ["inp", "mix.conv", "mix", "out"]

    def __init__(self):
        super().__init__()
        self.inp = nn.Linear(4, 6)
        self.mix = SequenceConv(6)
        self.out = nn.Linear(6, 3)

    def forward(self, x):
        return SimpleNamespace(loss=((self.out(self.mix(self.inp(x))) - 1.0) ** 2).mean())


def layer_outputs(model, paths, batch, backward=True):
    """Each layer's output for one batch, by path, kept by a forward hook;
    with `backward`, the loss is run backward and each output keeps its
    gradient (the parameter gradients are cleared afterwards)."""
    outputs, handles = {}, []
    for path in paths:
        def keep(module, args, out, path=path):
            if backward:
                out.retain_grad()
            outputs[path] = out
        handles.append(model.get_submodule(path).register_forward_hook(keep))
    try:
        if backward:
            model(**batch).loss.backward()
            model.zero_grad()
        else:
            with torch.no_grad():
                model(**batch)
    finally:
        for h in handles:
            h.remove()
    return outputs
