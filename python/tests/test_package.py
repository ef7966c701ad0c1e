"""The package as installed, and its stubs."""
import ast
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

import hix
import hix_testkit as tk

BUILD = os.environ.get("HIX_BUILD_DIR")


@pytest.mark.skipif(not BUILD, reason="HIX_BUILD_DIR names the build folder to install from; make python-test sets it")
def test_install_puts_the_package_where_the_interpreter_finds_it(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix), "--component", "python"],
                   check=True, capture_output=True)
    packages = [p for p in prefix.rglob("hix") if p.is_dir()]
    assert len(packages) == 1, packages
    site = packages[0].parent
    names = {f.name for f in packages[0].iterdir()}
    assert {"__init__.py", "__init__.pyi", "_dask.py", "_dask.pyi", "_errors.py", "_index.py", "_map.py",
            "py.typed"} <= names
    assert any(n.startswith("_hix.") and n.endswith(".so") for n in names), names
    assert not list(prefix.rglob("hix_testkit*")), "the test-only module was installed"
    # The same place under /usr/local or under the interpreter's own prefix is on its path.
    place = site.relative_to(prefix)
    assert any(os.path.join(base, place) in sys.path for base in ("/usr/local", "/usr", sys.prefix)), (place, sys.path)

    movie = tmp_path / "m.cine"
    assert tk.write(str(movie), kind="rgb48", width=3, height=2, frame_count=2)
    run = subprocess.run(
        [sys.executable, "-c", "import hix, sys; m = hix.open(sys.argv[1]); print(hix.__file__, m[1].shape)", str(movie)],
        env={"PYTHONPATH": str(site), "PYTHONNOUSERSITE": "1", "PATH": os.environ.get("PATH", "")},
        cwd=tmp_path, check=True, capture_output=True, text=True)
    file, shape = run.stdout.split(" ", 1)
    assert pathlib.Path(file).parent == packages[0]
    assert shape.strip() == "(2, 3, 3)"


@pytest.mark.skipif(not os.environ.get("HIX_INSTALLED_IN"),
                    reason="HIX_INSTALLED_IN names the environment pip installed hix into; make python-test sets it")
def test_the_suite_runs_on_the_package_pip_installed():
    venv = pathlib.Path(os.environ["HIX_INSTALLED_IN"]).resolve()
    assert pathlib.Path(sys.prefix).resolve() == venv
    assert venv in pathlib.Path(hix.__file__).resolve().parents
    assert venv in pathlib.Path(hix._hix.__file__).resolve().parents
    assert {"__init__.pyi", "py.typed"} <= {f.name for f in pathlib.Path(hix.__file__).parent.iterdir()}


@pytest.mark.skipif(not os.environ.get("HIX_INSTALLED_IN"),
                    reason="make python-test builds a wheel into HIX_INSTALLED_IN/wheel")
def test_the_wheel_holds_the_package_and_nothing_else():
    wheels = list((pathlib.Path(os.environ["HIX_INSTALLED_IN"]) / "wheel").glob("hix-*.whl"))
    assert len(wheels) == 1, wheels
    assert wheels[0].name.startswith(f"hix-{hix.__version__}-")
    with zipfile.ZipFile(wheels[0]) as z:
        names = {n for n in z.namelist() if not n.startswith(f"hix-{hix.__version__}.dist-info/")}
        metadata = z.read(f"hix-{hix.__version__}.dist-info/METADATA").decode()
    assert {n for n in names if not n.startswith("hix/_hix.")} == {
        "hix/__init__.py", "hix/__init__.pyi", "hix/_dask.py", "hix/_dask.pyi", "hix/_errors.py", "hix/_index.py",
        "hix/_map.py", "hix/py.typed"}
    assert len(names) == 9
    assert "Requires-Dist: numpy" in metadata and "Provides-Extra: dask" in metadata


@pytest.mark.skipif(not os.environ.get("HIX_INSTALLED_IN"),
                    reason="make python-test runs pip install and a wheel's build in the tree just before")
def test_pip_and_the_wheel_build_leave_the_tree_as_they_found_it():
    tree = pathlib.Path(__file__).resolve().parents[2]
    assert (tree / "setup.py").is_file()
    left = [p for pattern in ("build-setuptools", "*.egg-info", "python/*.egg-info", "build/lib.*", "build/temp.*",
                              "build/bdist.*") for p in tree.glob(pattern)]
    assert not left, f"the build left {left} in {tree}"


def public(names):
    return {n for n in names if not n.startswith("_")} | ({"__len__", "__getitem__", "__iter__", "__enter__",
                                                          "__exit__", "__array__", "__copy__",
                                                          "__deepcopy__"} & set(names))


def test_the_stubs_name_what_the_package_has():
    stub = ast.parse((pathlib.Path(hix.__file__).parent / "__init__.pyi").read_text())
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    functions = {n.name for n in stub.body if isinstance(n, ast.FunctionDef)}
    assert set(hix.__all__) == functions | set(classes)
    stubbed = {n.name for n in classes["Movie"].body if isinstance(n, ast.FunctionDef)}
    assert public(stubbed) == public(dir(hix.Movie))
    for name in ("Error", "NotAMovie", "DamagedFrame"):
        assert issubclass(getattr(hix, name), Exception)

