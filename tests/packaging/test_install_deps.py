"""scripts/install-deps on a machine whose Go or Node.js is too old for what
it builds: it must stop before building anything, naming the version needed,
and never reach for a toolchain that cannot build FerretDB or run the
benchmark's driver.

Each case runs a copy of the script in a scratch tree (so the real .deps and
node_modules are never touched) with stand-ins for go, node, npm, apt-get and
apt-cache that log how they were called. The upstream Go in /usr/local/go is
hidden behind an empty directory in a private mount namespace."""

import os
import shutil
import subprocess

import pytest

from conftest import ROOT

GO_TOO_OLD = "FerretDB v1.24.2 needs Go 1.24 or later"
NODE_TOO_OLD = "the benchmark's Node.js driver needs Node.js 20.19.0 or later"

# Debian 12's own versions.
APT_CACHE = """#!/bin/sh
echo "apt-cache $*" >>"$CALLS"
case "$1" in
  search) echo "golang-1.19-go - Go programming language compiler, linker, compiled stdlib" ;;
  policy) printf 'nodejs:\\n  Installed: (none)\\n  Candidate: 18.20.4+dfsg-1~deb12u3\\n' ;;
esac
"""


def tool(version_line):
    return f"""#!/bin/sh
echo "$(basename "$0") $*${{GOTOOLCHAIN:+ (GOTOOLCHAIN=$GOTOOLCHAIN)}}" >>"$CALLS"
case "$1" in version|--version) echo "{version_line}"; exit 0 ;; esac
exit 3
"""


CASES = [
    # part, tools on PATH, GO=, what it must say (None: it goes on to build)
    pytest.param("server", {"go": tool("go version go1.19.8 linux/amd64")}, None,
                 [GO_TOO_OLD, "go: 1.19.8"], id="Debian's Go 1.19 on PATH"),
    pytest.param("server", {}, None, [GO_TOO_OLD], id="no Go at all"),
    pytest.param("server", {"old/go": tool("go version go1.23.9 linux/amd64")}, "old/go",
                 [GO_TOO_OLD, "go: 1.23.9"], id="GO names a Go one release short"),
    pytest.param("server", {"new/go": tool("go version go1.24.0 linux/amd64")}, "new/go",
                 None, id="GO names a Go new enough"),
    pytest.param("bench", {"node": tool("v18.19.0"), "npm": tool("9.2.0")}, None,
                 [NODE_TOO_OLD, "found 18.19.0", "Debian's nodejs package is 18.20.4"],
                 id="Debian's Node.js 18"),
]


@pytest.fixture
def scratch(tmp_path):
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "scripts", "install-deps"), tree / "scripts")
    (tree / "bench" / "node").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "bench", "node", "package-lock.json"), tree / "bench" / "node")
    return tree


def install_deps(tmp_path, tree, part, tools, go):
    fake = tmp_path / "bin"
    fake.mkdir()
    for name, text in {"apt-cache": APT_CACHE, "apt-get": tool("apt-get"), **tools}.items():
        path = fake / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)
    calls = tmp_path / "calls"
    calls.touch()
    env = {"PATH": f"{fake}:/usr/bin:/bin", "CALLS": str(calls), "HOME": str(tmp_path)}
    if go:
        env["GO"] = str(fake / go)
    command = [f"{tree}/scripts/install-deps", part]
    if os.path.isdir("/usr/local/go"):
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            pytest.skip("cannot hide /usr/local/go: unshare -m is not permitted here")
        empty = tmp_path / "empty"
        empty.mkdir()
        command = ["unshare", "-m", "sh", "-c", f'mount --bind {empty} /usr/local/go && exec "$0" "$@"', *command]
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    return done, calls.read_text().splitlines()


@pytest.mark.parametrize("part, tools, go, says", CASES)
def test_too_old_toolchain_stops_at_once(tmp_path, scratch, part, tools, go, says):
    done, calls = install_deps(tmp_path, scratch, part, tools, go)
    # Nothing is installed from Debian: its Go and Node.js are too old.
    assert not [c for c in calls if c.startswith("apt-get")], calls
    assert not [c for c in calls if c.startswith("npm")], calls
    if says is None:
        # A suitable Go is used, and only that one, with no toolchain fetched.
        assert done.returncode != 0
        assert "go install github.com/FerretDB/FerretDB/cmd/ferretdb@v1.24.2 (GOTOOLCHAIN=local)" in calls, calls
        return
    assert done.returncode == 1, done.stderr
    for text in says:
        assert text in done.stderr
    # The too-old toolchain was only asked its version.
    assert all(c.split()[1:] in (["version"], ["--version"]) for c in calls
               if c.split()[0] in ("go", "node", "npm")), calls
    assert not (scratch / ".deps").exists()
    assert not (scratch / "bench" / "node" / "node_modules").exists()
