"""The Debian package and the install target: what lands on an operator's
machine, and that the packaged program runs and says what it is."""

import gzip
import os
import re
import subprocess

import pytest

from conftest import ROOT, project_version, run


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def test_package_file_name_has_version_and_architecture(package):
    deb, _ = package
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    assert os.path.basename(deb) == f"credit-migrate_{project_version()}_{arch}.deb"
    assert field(deb, "Package") == "credit-migrate"
    assert field(deb, "Version") == project_version()


def test_dependencies_come_from_the_shared_libraries(package):
    deb, _ = package
    depends = {d.split()[0] for d in field(deb, "Depends").split(", ")}
    # Read off the binary by dpkg-shlibdeps, not written by hand.
    assert {"libmongoc-1.0-0", "libbson-1.0-0", "libc6"} <= depends, depends
    assert "ca-certificates" in field(deb, "Recommends")


def readme():
    with open(os.path.join(ROOT, "README.md")) as f:
        return f.read()


def test_package_holds_exactly_the_program_its_manual_and_its_readme(package):
    _, root = package
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())
    assert files == [
        "usr/bin/credit-migrate",
        "usr/share/doc/credit-migrate/README.md.gz",
        "usr/share/man/man1/credit-migrate.1.gz",
    ]
    assert os.access(root / "usr/bin/credit-migrate", os.X_OK)
    # The runbook of the tree the package was built from, whole.
    with gzip.open(root / "usr/share/doc/credit-migrate/README.md.gz", "rt") as f:
        assert f.read() == readme()


def test_packaged_version_names_the_commit_and_the_driver(package):
    _, root = package
    shown = run([str(root / "usr/bin/credit-migrate"), "--version"])
    assert shown.returncode == 0, shown.stderr
    first, driver = shown.stdout.splitlines()
    head = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).stdout.strip()
    assert re.fullmatch(rf"credit-migrate {re.escape(project_version())} \(commit {head}(-dirty)?\)", first), first
    # The runtime library's version, which the system's libmongoc reports too.
    installed = run(["pkg-config", "--modversion", "libmongoc-1.0"]).stdout.strip()
    assert driver == f"libmongoc {installed}"


def test_packaged_manual_page_documents_every_option(package, build_dir):
    _, root = package
    with gzip.open(root / "usr/share/man/man1/credit-migrate.1.gz", "rt") as f:
        page = f.read()
    assert page.startswith('.\\" DO NOT MODIFY') and "\n.SH NAME\ncredit-migrate \\- " in page
    usage = run([os.path.join(build_dir, "credit-migrate"), "--help"]).stdout
    options = re.findall(r"^  (-[-\w, ]+?)  ", usage.split("Options:\n", 1)[1], re.M)
    assert options, usage
    for option in options:
        for flag in option.split(", "):
            name = flag.split(" ")[0]  # "--batch-size N": the value is set apart
            assert "\\fB" + name.replace("-", "\\-") + "\\fR" in page, f"{name} is not in the manual page"


def section(page, title):
    """The roff text of one .SH section of a manual page."""
    return re.search(rf'^\.SH "?{title}"?\n(.*?)(?=^\.SH |\Z)', page, re.M | re.S)[1]


def test_manual_page_lists_the_exit_statuses_of_the_readme(package):
    _, root = package
    with gzip.open(root / "usr/share/man/man1/credit-migrate.1.gz", "rt") as f:
        page = f.read()
    listed = re.findall(r"^\.TP\n\.B (.+)$", section(page, "EXIT STATUS"), re.M)
    table = readme().split("\n## Exit status\n", 1)[1].split("\n## ", 1)[0]
    statuses = re.findall(r"^\| (\d[^|]*?) +\|", table, re.M)
    assert statuses and "128 + n" in statuses, table
    assert [s.replace("\\fI", "") for s in listed] == statuses


def test_manual_page_renders_cleanly(package, build_dir):
    """groff warns of nothing, the whole usage is the synopsis, and the exit
    statuses are told once, in one section."""
    _, root = package
    with gzip.open(root / "usr/share/man/man1/credit-migrate.1.gz", "rt") as f:
        page = f.read()
    rendered = run(["groff", "-man", "-Tutf8", "-ww", "-P-cbou"], input=page, env={**os.environ, "LANG": "C.UTF-8"})
    assert rendered.returncode == 0 and rendered.stderr == "", rendered.stderr
    text = rendered.stdout
    headings = re.findall(r"^(\S.*)$", text, re.M)[1:-1]  # the header and footer lines aside
    assert headings.count("EXIT STATUS") == 1, headings
    synopsis = " ".join(text.split("\nSYNOPSIS\n", 1)[1].split("\nDESCRIPTION\n", 1)[0].split())
    usage = run([os.path.join(build_dir, "credit-migrate"), "--help"]).stdout.split("\n\n", 1)[0]
    assert synopsis == " ".join(usage.removeprefix("Usage: ").split()), synopsis
    assert len(re.findall(r"^ +128 \+ n$", text, re.M)) == 1, text
    assert "Exit status:" not in text


def test_manual_page_matches_the_current_help(build_dir):
    checked = run([os.path.join(ROOT, "scripts", "man-page"), "--check",
                   os.path.join(build_dir, "credit-migrate")])
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_cmake_install_puts_program_manual_and_readme_under_prefix(build_dir, tmp_path):
    installed = run(["cmake", "--install", build_dir, "--prefix", str(tmp_path)])
    assert installed.returncode == 0, installed.stdout + installed.stderr
    assert os.access(tmp_path / "bin/credit-migrate", os.X_OK)
    with gzip.open(tmp_path / "share/man/man1/credit-migrate.1.gz", "rt") as f:
        assert ".SH OPTIONS" in f.read()
    with gzip.open(tmp_path / "share/doc/credit-migrate/README.md.gz", "rt") as f:
        assert f.read() == readme()


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t",
                    *args], check=True, capture_output=True)


@pytest.mark.parametrize(
    "tree, given, expected",
    [
        pytest.param("tarball", "", r"", id="no .git: no commit"),
        pytest.param("tarball inside a checkout", "", r"", id="an enclosing checkout is not ours"),
        pytest.param("clean checkout", "", r"[0-9a-f]{7,}", id="clean checkout"),
        pytest.param("changed checkout", "", r"[0-9a-f]{7,}-dirty", id="changed tracked file"),
        pytest.param("tarball", "1.0.0-3", r"1\.0\.0-3", id="commit given at configure time"),
    ],
)
def test_build_commit_header(tmp_path, tree, given, expected):
    source = tmp_path / "src"
    source.mkdir()
    if tree == "tarball inside a checkout":
        git(tmp_path, "init", "-q")
        (tmp_path / "f").write_text("x")
        git(tmp_path, "add", "f")
        git(tmp_path, "commit", "-qm", "outer")
    if "checkout" in tree and "tarball" not in tree:
        git(source, "init", "-q")
        (source / "f").write_text("x")
        git(source, "add", "f")
        git(source, "commit", "-qm", "one")
        if tree == "changed checkout":
            (source / "f").write_text("y")
    header = tmp_path / "build_commit.h"
    made = run(["cmake", f"-DSOURCE_DIR={source}", f"-DOUTPUT={header}", f"-DCOMMIT={given}",
                "-P", os.path.join(ROOT, "cmake", "build_commit.cmake")])
    assert made.returncode == 0, made.stderr
    commit = re.search(r'#define CREDIT_MIGRATE_COMMIT "(.*)"', header.read_text())[1]
    assert re.fullmatch(expected, commit), commit
