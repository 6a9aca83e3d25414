"""The package installs the way Python packages install, offline, and the
installed module works from outside the source tree.

The sdist is made from the checkout; the fresh virtual environment, in a
temporary folder, installs the unpacked sdist with pip, which builds the
module from it with the project's CMake build; a script run there imports
the module and fits. Everything comes from the system: the environment sees
its numpy, setuptools and wheel, and pip is told to use no index.
"""

import json
import os
import pathlib
import subprocess
import sys
import tarfile

import numpy as np
import pytest

from conftest import unless_address_sanitizer

SOURCE_FOLDER = pathlib.Path(__file__).resolve().parents[2]
# Compiling the whole module takes minutes on two busy cores.
INSTALL_TIME_LIMIT_SECONDS = 900

# Run in the environment, and in this process for the answers to expect.
FIT = """
import json
import numpy as np
import velmora_impl

def fit():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(30, 3))
    y = X @ [1.0, -2.0, 0.5] + 4.0 + 0.1 * rng.normal(size=30)
    model = velmora_impl.RidgeRegressionModel()
    model.fit(X, y)
    return {"module": velmora_impl.__file__, "weights": model.weights.tolist(),
            "predictions": model.predict(X[:4]).tolist()}
"""


def run(command, cwd):
    # Without the PYTHONPATH of the tests, which points at the build folder.
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    finished = subprocess.run(command, cwd=cwd, env=environment, capture_output=True, text=True,
                              timeout=INSTALL_TIME_LIMIT_SECONDS)
    assert finished.returncode == 0, f"{command}\n{finished.stdout}\n{finished.stderr}"
    return finished.stdout


def source_files(folder):
    return {path.relative_to(SOURCE_FOLDER).as_posix() for path in folder.rglob("*")
            if path.is_file() and "__pycache__" not in path.parts}


@pytest.mark.starts_first
@unless_address_sanitizer("the install builds a module of its own, without the sanitizers")
def test_the_sdist_installs_into_a_fresh_environment_and_fits_outside_the_source_tree(tmp_path):
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(tmp_path),
         str(SOURCE_FOLDER)], cwd=tmp_path)
    (sdist,) = tmp_path.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        top, *_ = archive.getnames()
        members = {name.removeprefix(top + "/") for name in archive.getnames()}
        archive.extractall(tmp_path)
    # Every source of the module, and none of the tests, benchmarks, examples
    # or build folders.
    needed = source_files(SOURCE_FOLDER / "src") | source_files(SOURCE_FOLDER / "bridge")
    assert needed | {"CMakeLists.txt", "pyproject.toml", "setup.py"} <= members
    assert not [name for name in members
                if name.split("/")[0] in {"tests", "bench", "examples", "scripts", ".git"}
                or name.split("/")[0].startswith("build")]

    environment = tmp_path / "environment"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(environment)], cwd=tmp_path)
    python = str(environment / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-build-isolation", str(tmp_path / top)],
        cwd=tmp_path)
    fitted = json.loads(run([python, "-c", FIT + "print(json.dumps(fit()))"], cwd=tmp_path))
    requires = run([python, "-c", "import importlib.metadata as m; print(m.requires('velmora'))"],
                   cwd=tmp_path)

    assert pathlib.Path(fitted["module"]).is_relative_to(environment)
    assert requires.strip() == "['numpy']"
    # The same fit as the module built for the tests.
    namespace = {}
    exec(FIT, namespace)
    expected = namespace["fit"]()
    np.testing.assert_allclose(fitted["weights"], expected["weights"], rtol=1e-12)
    np.testing.assert_allclose(fitted["predictions"], expected["predictions"], rtol=1e-12)
