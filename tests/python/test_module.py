import _qivo_core


def test_module_docstring():
    assert _qivo_core.__doc__ == "Python binding for QIVO"


def test_flat_api_is_exported_from_the_module():
    import ctypes
    import mmap

    lib = ctypes.CDLL(_qivo_core.__file__)
    lib.CQIV_MemRoundToBlockSize.restype = ctypes.c_uint64
    lib.CQIV_MemRoundToBlockSize.argtypes = [ctypes.c_uint64]
    assert lib.CQIV_MemRoundToBlockSize(1) == mmap.PAGESIZE
