"""TLS and authentication against a real server: FerretDB listening with TLS
only, with a certificate from a test CA made here, and a SCRAM-SHA-256 user.
The right CA and credentials migrate; the wrong CA or wrong credentials stop
the run at the ping, with the reason, and the password never shows. Then the
same through "mongodb+srv": a local DNS server answers the seed-list and
option look-ups, seen only by the program, through a resolv.conf of its own."""

import os
import random
import re
import shutil
import subprocess
import time
from urllib.parse import quote

import pymongo
import pytest

from background import Background
from program import run_program
from servers import HOST, FerretDB, unique_name
from child_signals import with_default_signals  # noqa: E402 (from tools/, on the path through servers)

USER = "migrator"
PASSWORD = "S3cr#t/p@ss:w%rd"
ENCODED = quote(PASSWORD, safe="")
HIDDEN = ["S3cr", "p@ss", "p%40ss", "w%rd", "w%25rd"]

SRV_NAME = "test.example.internal"
# The seed list's host: a name under the SRV name's parent domain, as
# "mongodb+srv" requires, which the test certificate also names.
SEED_HOST = "db.example.internal"


def openssl(*args, cwd):
    subprocess.run(with_default_signals(["openssl", *args]), cwd=cwd, check=True, capture_output=True)


def make_certificates(directory):
    """A CA, a server certificate it signs for 127.0.0.1 and the seed host,
    and a second CA that signed nothing."""
    for ca in ("ca", "other-ca"):
        openssl(
            "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=credit-migrate test {ca}",
            "-keyout", f"{ca}.key", "-out", f"{ca}.pem", cwd=directory,
        )
    openssl(
        "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr",
        cwd=directory,
    )
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write(f"subjectAltName=IP:127.0.0.1,DNS:{SEED_HOST}\n")
    openssl(
        "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "san.ext", "-out", "server.pem", cwd=directory,
    )
    paths = {name: os.path.join(directory, f"{name}.pem") for name in ("ca", "other-ca", "server")}
    paths["server-key"] = os.path.join(directory, "server.key")
    return paths


class SecureFerretDB(FerretDB):
    """FerretDB on a TLS port only, with one SCRAM user set up in "admin"."""

    def __init__(self, certificates):
        self.certificates = certificates
        super().__init__()

    def connect(self, **options):
        return pymongo.MongoClient(
            HOST, self.port, tls=True, tlsCAFile=self.certificates["ca"], username=USER, password=PASSWORD,
            authSource="admin", authMechanism="SCRAM-SHA-256", **options,
        )

    def listen_args(self):
        return [
            "--listen-addr=",
            f"--listen-tls={HOST}:{self.port}",
            f"--listen-tls-cert-file={self.certificates['server']}",
            f"--listen-tls-key-file={self.certificates['server-key']}",
            "--test-enable-new-auth",
            f"--setup-username={USER}",
            f"--setup-password={PASSWORD}",
            "--setup-database=admin",
        ]


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return make_certificates(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture(scope="module")
def secure_ferretdb(certificates):
    server = SecureFerretDB(certificates)
    try:
        server.start()
        yield server
    finally:
        server.close()


def seed(server):
    old, new = unique_name("old"), unique_name("new")
    server.client[old].keys.insert_many([{"key": "AB", "claims": 4}, {"key": "CD", "claims": 1}])
    server.client[old].orders.insert_one({"user": {"discordId": "42"}, "claims": 3, "filled": {"info": [{"nitroType": "A"}]}})
    return old, new


def assert_migrated(server, new):
    target = server.client[new]
    assert sorted((d["key"], d["creditsAmount"]) for d in target.Keys.find({})) == [("AB", 4), ("CD", 1)]
    assert [(d["discordId"], d["state"], d["claimsReceived"]) for d in target.Order.find({})] == [("42", "Refunded", "A")]
    assert [d["discordId"] for d in target.Customer.find({})] == ["42"]
    assert [(d["discordId"], d["credits"]) for d in target.Bank.find({})] == [("42", 2)]


def assert_no_password(run):
    output = run.stdout + run.stderr_text
    for piece in HIDDEN:
        assert piece not in output, f"{piece!r} shows in:\n{output}"


# The CA named in the string, or the one in the system's store when the
# string names none: OpenSSL's default store, which SSL_CERT_FILE points at.
TRUSTED_CA = [
    pytest.param(True, id="the string's tlsCAFile"),
    pytest.param(False, id="the system's CA store"),
]


@pytest.mark.parametrize("named", TRUSTED_CA)
def test_tls_with_the_right_ca_and_credentials_migrates(named, secure_ferretdb, certificates, workdir):
    old, new = seed(secure_ferretdb)
    url = f"mongodb://{USER}:{ENCODED}@{HOST}:{secure_ferretdb.port}/?tls=true"
    env = {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}
    if named:
        env["MONGO_URL"] = url = f"{url}&tlsCAFile={certificates['ca']}"
    else:
        env["SSL_CERT_FILE"] = certificates["ca"]
    run = run_program(env=env, cwd=workdir)

    assert run.status == 0, run
    assert run.log[0] == f"MONGO_URL: {url.replace(ENCODED, '***')}"
    assert run.log[3:] == ["Migrating 2 keys", "Migrating 1 orders", "Refunding 2 credits for 42"], run
    assert_migrated(secure_ferretdb, new)
    assert_no_password(run)


FAILURES = [
    pytest.param(
        "other-ca",
        ENCODED,
        r"server selection error: server selection timeout, current topology: \{ Type: \w+, Servers: \[\{ Addr: "
        r"127\.0\.0\.1:{port}, Type: Unknown, .*Last error: TLS handshake failed: certificate verify failed.* \}, \] \}",
        id="a CA that did not sign the server's certificate",
    ),
    pytest.param(
        None,
        ENCODED,
        r"server selection error: server selection timeout, current topology: \{ Type: \w+, Servers: \[\{ Addr: "
        r"127\.0\.0\.1:{port}, Type: Unknown, .*Last error: TLS handshake failed: certificate verify failed.* \}, \] \}",
        id="no CA named, and none in the system's store signed it",
    ),
    pytest.param(
        "ca",
        quote("not the password", safe=""),
        re.escape(
            "connection() error occurred during connection handshake: auth error: sasl conversation error:"
            ' unable to authenticate using mechanism "SCRAM-SHA-256": (AuthenticationFailed) Authentication failed.'
        ),
        id="wrong credentials",
    ),
]


@pytest.mark.parametrize("ca,password,message", FAILURES)
def test_refused_connection_stops_at_the_ping(ca, password, message, secure_ferretdb, certificates, workdir):
    old, new = unique_name("old"), unique_name("new")
    named = f"&tlsCAFile={certificates[ca]}" if ca else ""
    url = f"mongodb://{USER}:{password}@{HOST}:{secure_ferretdb.port}/?tls=true{named}&serverSelectionTimeoutMS=2000"
    run = run_program(env={"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}, cwd=workdir)

    assert run.status == 2, run
    assert run.log[0] == f"MONGO_URL: {url.replace(password, '***')}", run
    assert len(run.log) == 4 and re.fullmatch(message.replace("{port}", str(secure_ferretdb.port)), run.log[3]), run
    run.assert_aborted(run.log[3])
    assert_no_password(run)
    for piece in (password, password.replace("%20", " ")):
        assert piece not in run.stderr_text, run
    assert new not in secure_ferretdb.client.list_database_names()


# "mongodb+srv" through a DNS server of the test's own.


def missing_mount_privilege():
    """Why this process cannot bind-mount in a mount namespace of its own,
    or None when it can."""
    if os.geteuid() != 0:
        return "needs root to bind-mount resolv.conf in a private mount namespace"
    trial = subprocess.run(with_default_signals(["unshare", "--mount", "true"]), capture_output=True, text=True)
    if trial.returncode != 0:
        return f"cannot make a private mount namespace: {trial.stderr.strip()}"
    return None


class LocalDns:
    """dnsmasq on a loopback address of its own, answering only for the
    test's names (no upstream servers, so nothing leaves the machine)."""

    def __init__(self, directory, port):
        self.address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
        self.resolv_conf = os.path.join(directory, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write(f"nameserver {self.address}\noptions attempts:1 timeout:2\n")
        binary = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        assert os.access(binary, os.X_OK), "dnsmasq is missing: run scripts/install-deps"
        self.log = os.path.join(directory, "dnsmasq.log")
        self.process = subprocess.Popen(
            with_default_signals([
                binary, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--no-poll", "--bind-interfaces", f"--listen-address={self.address}", "--port=53",
                "--user=root", "--pid-file", f"--log-facility={self.log}", "--log-queries",
                f"--srv-host=_mongodb._tcp.{SRV_NAME},{SEED_HOST},{port}",
                f"--txt-record={SRV_NAME},authSource=admin",
                f"--host-record={SEED_HOST},127.0.0.1",
            ]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        )
        deadline = time.monotonic() + 10
        while "started" not in self.queries():
            if self.process.poll() is not None:
                raise RuntimeError(f"dnsmasq exited: {self.process.stderr.read().decode(errors='replace')}")
            if time.monotonic() > deadline:
                self.close()
                raise RuntimeError("dnsmasq did not start within 10 s")
            time.sleep(0.02)

    def queries(self):
        """What dnsmasq logged: its start and every query it answered."""
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        self.process.terminate()
        self.process.wait(10)


# Runs the program with its own view of /etc/resolv.conf; nothing else on
# the machine sees the change.
WITH_RESOLV_CONF = 'set -e; mount --bind "$1" /etc/resolv.conf; shift; exec "$@"'


@pytest.fixture
def local_dns(secure_ferretdb, tmp_path):
    reason = missing_mount_privilege()
    if reason:
        pytest.skip(reason)
    dns = LocalDns(str(tmp_path), secure_ferretdb.port)
    try:
        yield dns
    finally:
        dns.close()


def run_with_dns(dns, env, cwd):
    return Background(
        env=env, cwd=cwd, prefix=["unshare", "--mount", "sh", "-c", WITH_RESOLV_CONF, "sh", dns.resolv_conf]
    ).wait(timeout=60)


def test_srv_seed_list_from_local_dns_migrates(local_dns, secure_ferretdb, certificates, workdir):
    old, new = seed(secure_ferretdb)
    url = f"mongodb+srv://{USER}:{ENCODED}@{SRV_NAME}/?tlsCAFile={certificates['ca']}&serverSelectionTimeoutMS=5000"
    run = run_with_dns(local_dns, {"MONGO_URL": url, "DATABASE_OLD": old, "DATABASE_NEW": new}, workdir)

    queries = local_dns.queries()
    assert run.status == 0, (run, queries)
    assert run.log[0] == f"MONGO_URL: {url.replace(ENCODED, '***')}"
    assert run.log[3:] == ["Migrating 2 keys", "Migrating 1 orders", "Refunding 2 credits for 42"], run
    # The seed list and the options came from the DNS server.
    assert f"query[SRV] _mongodb._tcp.{SRV_NAME}" in queries and f"query[TXT] {SRV_NAME}" in queries, queries
    assert_migrated(secure_ferretdb, new)
    assert_no_password(run)


def test_srv_name_unknown_to_dns_fails_at_connect(local_dns, certificates, workdir):
    url = f"mongodb+srv://{USER}:{ENCODED}@nothing.example.internal/?tlsCAFile={certificates['ca']}"
    run = run_with_dns(local_dns, {"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, workdir)

    assert run.status == 2, run
    assert len(run.log) == 4 and run.log[3].startswith("error parsing uri: "), run
    assert "_mongodb._tcp.nothing.example.internal" in run.log[3], run
    run.assert_aborted(run.log[3])
    assert_no_password(run)
    assert "query[SRV] _mongodb._tcp.nothing.example.internal" in local_dns.queries()
