"""Fixtures of the packaging tests: the build directory that scripts/build
made (or CREDIT_MIGRATE_BUILD names), and the Debian package that cpack makes
from it, unpacked once for the session."""

import glob
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("CREDIT_MIGRATE_BUILD") or os.path.join(ROOT, "build")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(credit-migrate VERSION ([0-9.]+)", f.read())[1]


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


@pytest.fixture(scope="session")
def build_dir():
    if not os.path.isfile(os.path.join(BUILD, "CPackConfig.cmake")):
        pytest.fail(f"no configured build in {BUILD}: run scripts/build first")
    return BUILD


@pytest.fixture(scope="session")
def package(build_dir, tmp_path_factory):
    """(path of the .deb, the folder it was unpacked into)."""
    out = tmp_path_factory.mktemp("package")
    made = run(["cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", str(out)])
    assert made.returncode == 0, made.stdout + made.stderr
    debs = glob.glob(str(out / "*.deb"))
    assert len(debs) == 1, f"cpack made {debs}"
    unpacked = out / "root"
    extracted = run(["dpkg-deb", "-x", debs[0], str(unpacked)])
    assert extracted.returncode == 0, extracted.stderr
    return debs[0], unpacked
