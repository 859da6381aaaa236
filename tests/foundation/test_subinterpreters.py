"""Sub-interpreters: every module refuses to load in one, at once, and stays
usable in the main interpreter, whichever interpreter imports it first."""

import pytest

from support import child_env
from support.subinterpreters import ORDERS, USES, run_subinterpreter_import


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("module", list(USES))
def test_import_in_a_sub_interpreter_fails_at_once_and_the_main_interpreter_keeps_the_module(
        module, order):
    wrong = run_subinterpreter_import(module, order, child_env(), timeout=30)
    assert wrong is None, wrong
