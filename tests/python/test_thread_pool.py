import numpy as np
import pytest

from _qivo_core import ThreadPool


def test_signatures():
    assert ThreadPool.__doc__ is None
    assert ThreadPool.__init__.__doc__ == "__init__(self: _qivo_core.ThreadPool, arg0: int) -> None\n"
    assert ThreadPool.num_threads.__doc__ == "num_threads(self: _qivo_core.ThreadPool) -> int\n"


@pytest.mark.parametrize("n", [1, 8, 0, -1, 2**31 - 1, -(2**31), np.int32(3), np.int64(-7), True])
def test_count_is_stored_as_given(n):
    # Zero and negative counts are kept; the evaluators refuse them.
    pool = ThreadPool(n)
    assert pool.num_threads() == int(n)
    assert type(pool.num_threads()) is int


@pytest.mark.parametrize("bad", [2**31, -(2**31) - 1, 1.0, np.float64(2.0), "1", None, [1]])
def test_counts_outside_int32_and_non_integers_raise_type_error(bad):
    with pytest.raises(TypeError):
        ThreadPool(bad)


def test_count_is_a_method_without_keyword_parameters():
    with pytest.raises(TypeError):
        ThreadPool(n=1)
    with pytest.raises(TypeError):
        ThreadPool()
    pool = ThreadPool(2)
    with pytest.raises(AttributeError):
        pool.num_threads = 3
    assert pool.num_threads() == 2


def test_uninitialised_pool_raises_type_error():
    with pytest.raises(TypeError, match="not initialised"):
        ThreadPool.__new__(ThreadPool).num_threads()
