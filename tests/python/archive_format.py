"""The text archive format of the linked Boost.Serialization, which pickled states carry."""
import ctypes

import _qivo_core


def archive_version():
    """The format version the linked Boost.Serialization writes, asked of the library itself."""
    lib = ctypes.CDLL(_qivo_core.__file__)
    # boost::archive::BOOST_ARCHIVE_VERSION() returns a class with a user-written copy
    # constructor, so the value comes back through a hidden result pointer.
    version = lib._ZN5boost7archive21BOOST_ARCHIVE_VERSIONEv
    version.argtypes = [ctypes.POINTER(ctypes.c_uint16)]
    version.restype = None
    out = ctypes.c_uint16()
    version(ctypes.byref(out))
    return out.value


# The standard header, up to the saved object's tracking level and class version.
HEADER = f"22 serialization::archive {archive_version()} "
