"""The extension hix._hix for `pip install .` (the rest is in pyproject.toml).

The reader's sources are built first as a static library, with the flags
they are built with everywhere (no exceptions, no RTTI, hidden symbols), and
the extension is linked with it.  The version is the C library's.
"""
import atexit
import glob
import os
import re
import shutil
import sys
import tempfile

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(HERE, "include", "hix.h")) as f:
        return re.search(r'#define HIX_VERSION_STRING "([^"]+)"', f.read()).group(1)


def pybind11_include():
    try:
        import pybind11
    except ImportError:  # Debian's pybind11-dev puts its headers on the compiler's own path
        return []
    return [pybind11.get_include()]


def relative(paths):
    return sorted(os.path.relpath(p, HERE) for p in paths)


windows = sys.platform == "win32"
reader_sources = relative(glob.glob(os.path.join(HERE, "src", "reader", "*.cpp")) +
                          [os.path.join(HERE, "src", "stream", "file_stream.cpp"),
                           os.path.join(HERE, "src", "stream",
                                        "platform_io_win32.cpp" if windows else "platform_io_posix.cpp")])
# Linked statically into the extension: HIX_STATIC, so that nothing is imported from or exported as a DLL.
if windows:
    reader_flags = ["/std:c++17", "/O2", "/DHIX_BUILDING", "/DHIX_STATIC"]
    module_flags = ["/std:c++17", "/O2", "/DHIX_STATIC"]
else:
    reader_flags = ["-std=c++17", "-O3", "-fno-exceptions", "-fno-rtti", "-fvisibility=hidden",
                    "-DHIX_BUILDING", "-DHIX_STATIC"]
    module_flags = ["-std=c++17", "-O2", "-fvisibility=hidden", "-DHIX_STATIC"]

# Objects and metadata are made outside the tree, in a folder of this run's own that goes when it
# ends (the wheel, or the installed package, has been made from it by then): a build leaves the
# clone as it found it, and never mixes objects of another clone or another run.
scratch = tempfile.mkdtemp(prefix="hix-setuptools-")
atexit.register(shutil.rmtree, scratch, ignore_errors=True)

setup(
    version=version(),
    options={"build": {"build_base": os.path.join(scratch, "build")},
             "egg_info": {"egg_base": scratch}},
    libraries=[("hix_reader", {"sources": reader_sources, "include_dirs": ["include", "src"],
                               "cflags": reader_flags})],
    ext_modules=[Extension("hix._hix", sources=["python/src/hix_module.cpp"],
                           include_dirs=["include", "src"] + pybind11_include(),
                           extra_compile_args=module_flags, language="c++")],
)
