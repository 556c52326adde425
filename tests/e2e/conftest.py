"""Fixtures of the end-to-end tests: a real FerretDB shared by the session,
standalone and as a replica set (tests keep apart through unique database
names), a fresh scripted wire
server per test, and a private working directory for every run."""

import pytest

from servers import FerretDB, ScriptedServer


@pytest.fixture(scope="session")
def ferretdb():
    server = FerretDB()
    try:
        server.start()
        yield server
    finally:
        server.close()


@pytest.fixture(scope="session")
def replica_set():
    server = FerretDB(repl_set_name="rs0")
    try:
        server.start()
        yield server
    finally:
        server.close()


@pytest.fixture
def mock():
    server = ScriptedServer()
    try:
        yield server
    finally:
        server.close()
    assert not server.errors, f"the scripted server failed while answering: {server.errors}"


@pytest.fixture
def workdir(tmp_path):
    """The working directory of a run, where a test may put a ".env"."""
    path = tmp_path / "cwd"
    path.mkdir()
    return path
