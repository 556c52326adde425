"""Start-up of the real binary: the configuration from the environment and
the .env file, its echo, the must-be-set abort, connection-string failures,
command-line arguments, and the ping, against a scripted wire server and
against FerretDB."""

import datetime
import os
import re
from dataclasses import dataclass, field

import pytest

from program import DRIVER_SEGMENT_OFF, MUST_BE_SET, run_program
from servers import HANDSHAKE_COMMANDS, HANG_UP, ROOT, command_error, free_port, replica_set_hello, unique_name

# Stands for a password or secret option value; no output may hold it.
SECRET = "Zq8hunter2Xv"

EMPTY_MIGRATIONS = ["Migrating 0 keys", "Migrating 0 orders"]


def echo(url, old, new):
    return [f"MONGO_URL: {url}", f"DATABASE_OLD: {old}", f"DATABASE_NEW: {new}"]


def fill(text, server):
    return text.format(url=server.url, addr=server.address, port=server.port, secret=SECRET)


def write_dotenv(workdir, content):
    if content is DIRECTORY:
        (workdir / ".env").mkdir()
    elif content is FIFO:
        os.mkfifo(workdir / ".env")
    elif content is ENDLESS:
        (workdir / ".env").symlink_to("/dev/zero")
    elif content is not None:
        (workdir / ".env").write_bytes(content.encode() if isinstance(content, str) else content)


def assert_no_secret(run):
    assert SECRET not in run.stderr_text and SECRET not in run.stdout, run


def ids(cases):
    return [case.name for case in cases]


# A ".env" that exists but cannot be read as a file; a FIFO that nobody
# writes to; a link to a device that never ends.
DIRECTORY = object()
FIFO = object()
ENDLESS = object()


@dataclass
class ConfigCase:
    name: str
    env: dict
    dotenv: object  # text, bytes, DIRECTORY, FIFO, ENDLESS or None for no file
    echo: tuple


# Each of these ends in the must-be-set abort before anything is sent; the
# URL, where there is one, points at the scripted server to prove that.
MUST_BE_SET_CASES = [
    ConfigCase("nothing set and no file", {}, None, ("", "", "")),
    ConfigCase(
        "only DATABASE_NEW missing", {"MONGO_URL": "{url}", "DATABASE_OLD": "old"}, None, ("{url}", "old", "")
    ),
    ConfigCase("only MONGO_URL missing", {"DATABASE_OLD": "old", "DATABASE_NEW": "new"}, None, ("", "old", "new")),
    ConfigCase(
        "a variable set to the empty string counts as missing",
        {"MONGO_URL": "{url}", "DATABASE_OLD": "", "DATABASE_NEW": "new"},
        None,
        ("{url}", "", "new"),
    ),
    ConfigCase(
        "an empty process variable beats the file",
        {"MONGO_URL": "{url}", "DATABASE_OLD": "old", "DATABASE_NEW": ""},
        "DATABASE_NEW=from_file\n",
        ("{url}", "old", ""),
    ),
    ConfigCase(
        "a hyphen in one name applies nothing of the file",
        {"MONGO_URL": "{url}"},
        "DATABASE_OLD=old\nBAD-NAME=x\nDATABASE_NEW=new\n",
        ("{url}", "", ""),
    ),
    ConfigCase(
        "a word without separator applies nothing of the file",
        {"MONGO_URL": "{url}"},
        "DATABASE_OLD=old\njustaword\nDATABASE_NEW=new\n",
        ("{url}", "", ""),
    ),
    ConfigCase(
        "a byte-order mark applies nothing of the file",
        {"MONGO_URL": "{url}"},
        b"\xef\xbb\xbfDATABASE_OLD=old\nDATABASE_NEW=new\n",
        ("{url}", "", ""),
    ),
    ConfigCase(
        "a superscript digit in one name applies nothing of the file",
        {"MONGO_URL": "{url}"},
        b"DATABASE_OLD=old\nNAME\xb2=x\nDATABASE_NEW=new\n",
        ("{url}", "", ""),
    ),
    ConfigCase("a FIFO without a writer is passed over", {"MONGO_URL": "{url}"}, FIFO, ("{url}", "", "")),
    ConfigCase("a link to /dev/zero is passed over", {"MONGO_URL": "{url}"}, ENDLESS, ("{url}", "", "")),
]


@pytest.mark.parametrize("case", MUST_BE_SET_CASES, ids=ids(MUST_BE_SET_CASES))
def test_missing_configuration_aborts_before_any_traffic(case, mock, workdir):
    write_dotenv(workdir, case.dotenv)
    run = run_program(env={k: fill(v, mock) for k, v in case.env.items()}, cwd=workdir)

    run.assert_aborted(MUST_BE_SET)
    assert run.log == echo(*(fill(v, mock) for v in case.echo)) + [MUST_BE_SET]
    # After the report's empty line: what is missing and what became of .env.
    assert run.report[2] == "The configuration is incomplete:", run
    assert run.report[3].startswith("  missing: ") and run.report[4].startswith("  .env"), run
    assert len(run.report) == 5, run
    mock.settle()
    assert mock.connections == 0 and mock.received == []


# Each of these starts, pings the scripted server and runs both migrations
# on its empty collections.
STARTING_CASES = [
    ConfigCase(
        "the file supplies all three",
        {},
        "MONGO_URL={url}\nDATABASE_OLD=old\nDATABASE_NEW=new\n",
        ("{url}", "old", "new"),
    ),
    ConfigCase(
        "export and colon forms",
        {},
        "export MONGO_URL={url}\nDATABASE_OLD: old\nexport\tDATABASE_NEW : new\n",
        ("{url}", "old", "new"),
    ),
    ConfigCase(
        "the process environment beats the file",
        {"DATABASE_OLD": "old_from_env"},
        "MONGO_URL={url}\nDATABASE_OLD=old_from_file\nDATABASE_NEW=new\n",
        ("{url}", "old_from_env", "new"),
    ),
    ConfigCase(
        "comments, quotes and CRLF line ends",
        {},
        "# where the data lives\r\nMONGO_URL='{url}'  # local\r\nDATABASE_OLD=\"old\"\r\nDATABASE_NEW=new # target\r\n",
        ("{url}", "old", "new"),
    ),
    ConfigCase(
        "a .env that cannot be read is passed over",
        {"MONGO_URL": "{url}", "DATABASE_OLD": "old", "DATABASE_NEW": "new"},
        DIRECTORY,
        ("{url}", "old", "new"),
    ),
    ConfigCase(
        "one name for both databases is accepted",
        {"MONGO_URL": "{url}", "DATABASE_OLD": "same", "DATABASE_NEW": "same"},
        None,
        ("{url}", "same", "same"),
    ),
]


@pytest.mark.parametrize("case", STARTING_CASES, ids=ids(STARTING_CASES))
def test_configuration_reaches_the_migrations(case, mock, workdir):
    write_dotenv(workdir, fill(case.dotenv, mock) if isinstance(case.dotenv, str) else case.dotenv)
    run = run_program(env={k: fill(v, mock) for k, v in case.env.items()}, cwd=workdir)

    url, old, new = (fill(v, mock) for v in case.echo)
    assert run.status == 0, run
    assert run.stdout == ""
    assert run.log == echo(url, old, new) + EMPTY_MIGRATIONS
    assert run.report == []
    reads = [(doc["$db"], doc["find"]) for doc in mock.commands("find")]
    assert reads == [(old, "keys"), (old, "orders")]


@dataclass
class MaskCase:
    name: str
    url: str
    shown: str


MASK_CASES = [
    MaskCase("password", "mongodb://alice:{secret}@{addr}/old", "mongodb://alice:***@{addr}/old"),
    MaskCase("password holding an at sign", "mongodb://alice:p@{secret}@{addr}/", "mongodb://alice:***@{addr}/"),
    MaskCase("empty password", "mongodb://alice:@{addr}/", "mongodb://alice:***@{addr}/"),
    MaskCase("user without password", "mongodb://alice@{addr}/", "mongodb://alice@{addr}/"),
    MaskCase(
        "secret options in any letter case, other options kept",
        "mongodb+srv://bob:{secret}@cluster0.example.net/?appName=x&authMechanismProperties=AWS_SESSION_TOKEN:{secret}"
        ";TLSCertificateKeyFilePassword={secret}&sslclientcertificatekeypassword={secret}&w=majority",
        "mongodb+srv://bob:***@cluster0.example.net/?appName=x&authMechanismProperties=***"
        ";TLSCertificateKeyFilePassword=***&sslclientcertificatekeypassword=***&w=majority",
    ),
    MaskCase("not a connection string", "just some text: a@b", "just some text: a@b"),
]


@pytest.mark.parametrize("case", MASK_CASES, ids=ids(MASK_CASES))
def test_echo_masks_the_secrets_of_the_connection_string(case, mock, workdir):
    # DATABASE_NEW stays unset: the echo comes first, then the abort, and
    # nothing is sent anywhere.
    run = run_program(env={"MONGO_URL": fill(case.url, mock), "DATABASE_OLD": "old"}, cwd=workdir)

    run.assert_aborted(MUST_BE_SET)
    assert run.log[0] == "MONGO_URL: " + fill(case.shown, mock)
    assert_no_secret(run)


@dataclass
class UriCase:
    name: str
    url: str
    message: str  # the whole failure text, or its start when prefix is set
    prefix: bool = False
    hidden: list = field(default_factory=list)  # more texts no output may hold


URI_CASES = [
    UriCase("unknown scheme", "http://{addr}/", 'error parsing uri: scheme must be "mongodb" or "mongodb+srv"'),
    UriCase("slash in the user name", "mongodb://al/ice:{secret}@{addr}/", "error parsing uri: unescaped slash in username"),
    UriCase("colon in the password", "mongodb://alice:pw:{secret}@{addr}/", "error parsing uri: unescaped colon in password"),
    UriCase("slash in the password", "mongodb://alice:pw/{secret}@{addr}/", "error parsing uri: unescaped slash in password"),
    UriCase("second at sign", "mongodb://alice:pw@{secret}@{addr}/", "error parsing uri: unescaped @ sign in user info"),
    UriCase(
        "broken escape in the user name", "mongodb://al%zzice:pw@{addr}/", "error parsing uri: invalid username: ", True
    ),
    UriCase(
        "broken escape in the password",
        "mongodb://alice:{secret}%zz@{addr}/",
        "error parsing uri: invalid password: ",
        True,
        ["%zz"],
    ),
    UriCase("query without a slash", "mongodb://{addr}?w=1", "error parsing uri: must have a / before the query ?"),
    UriCase(
        "broken escape in the database name",
        "mongodb://{addr}/old%zz",
        'error parsing uri: invalid database "old%zz": ',
        True,
    ),
    UriCase(
        "port not a number",
        "mongodb://127.0.0.1:27x17/",
        'error parsing uri: invalid host "127.0.0.1:27x17": port must be an integer: ',
        True,
    ),
    UriCase(
        "port out of range",
        "mongodb://127.0.0.1:65536/",
        'error parsing uri: invalid host "127.0.0.1:65536": port must be in the range [1, 65535]',
    ),
    UriCase("no host", "mongodb://,/old", "error parsing uri: must have at least 1 host"),
    UriCase(
        "direct connection to two hosts",
        "mongodb://{addr},127.0.0.1:1/?directConnection=true",
        "error validating uri: a direct connection cannot be made if multiple hosts are specified",
    ),
    UriCase(
        "unacknowledged and journaled",
        "mongodb://{addr}/?w=0&journal=true",
        "error validating uri: a write concern cannot have both w=0 and j=true",
    ),
    UriCase(
        "negative connect timeout",
        "mongodb://alice:{secret}@{addr}/?serverSelectionTimeoutMS=500&connectTimeoutMS=-1",
        'error parsing uri: Invalid "connectTimeoutMS" of -1: must be at least 0',
    ),
    UriCase(
        "space in a host name quotes the masked string",
        "mongodb://alice:{secret}@bad host/",
        'parse "mongodb://alice:***@bad host/": ',
        True,
    ),
]


@pytest.mark.parametrize("case", URI_CASES, ids=ids(URI_CASES))
def test_connection_string_faults_abort_without_traffic(case, mock, workdir):
    run = run_program(env={"MONGO_URL": fill(case.url, mock), "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir)

    assert run.status == 2, run
    assert run.log[1:3] == ["DATABASE_OLD: old", "DATABASE_NEW: new"]
    assert len(run.log) == 4, run
    message = run.log[3]
    if case.prefix:
        assert message.startswith(case.message) and len(message) > len(case.message), run
    else:
        assert message == case.message, run
    run.assert_aborted(message)
    assert_no_secret(run)
    for text in case.hidden:
        assert text not in run.stderr_text, run
    mock.settle()
    assert mock.connections == 0


@dataclass
class PingCase:
    name: str
    url: str
    script: dict  # command -> reply
    message: str  # a regular expression for the whole failure text
    replica_secondary: bool = False


AUTH_REFUSED = command_error(18, "AuthenticationFailed", "Authentication failed.")

PING_FAILURES = [
    PingCase(
        "ping refused",
        "{url}",
        {"ping": command_error(13, "Unauthorized", "command ping requires authentication")},
        re.escape("(Unauthorized) command ping requires authentication"),
    ),
    PingCase(
        "ping refused without a code name",
        "{url}",
        {"ping": command_error(13, errmsg="command ping requires authentication")},
        re.escape("command ping requires authentication"),
    ),
    PingCase(
        "ping refused without a message",
        "{url}",
        {"ping": command_error(13, "Unauthorized")},
        re.escape("(Unauthorized) command failed"),
    ),
    PingCase(
        "connection closed while the ping's reply is read",
        "{url}",
        {"ping": HANG_UP},
        r"connection\(127\.0\.0\.1:{port}\[-\d+\]\) incomplete read of message header: \S.*",
    ),
    PingCase(
        "credentials refused",
        "mongodb://alice:{secret}@{addr}/?serverSelectionTimeoutMS=5000",
        {"saslStart": AUTH_REFUSED},
        re.escape(
            "connection() error occurred during connection handshake: auth error: sasl conversation error:"
            ' unable to authenticate using mechanism "SCRAM-SHA-256": (AuthenticationFailed) Authentication failed.'
        ),
    ),
    PingCase(
        "credentials refused for SCRAM-SHA-1",
        "mongodb://alice:{secret}@{addr}/?authMechanism=SCRAM-SHA-1&serverSelectionTimeoutMS=5000",
        {"saslStart": AUTH_REFUSED},
        re.escape(
            "connection() error occurred during connection handshake: auth error: sasl conversation error:"
            ' unable to authenticate using mechanism "SCRAM-SHA-1": (AuthenticationFailed) Authentication failed.'
        ),
    ),
    PingCase(
        # The ping wants a primary whatever the string says about reads.
        "replica set without a primary",
        "mongodb://{addr}/?replicaSet=rs0&readPreference=secondary&serverSelectionTimeoutMS=500",
        {},
        r"server selection error: server selection timeout, current topology: \{ Type: ReplicaSetNoPrimary,"
        r" Servers: \[\{ Addr: 127\.0\.0\.1:{port}, Type: RSSecondary(, [^{}]*)? \}, \] \}",
        replica_secondary=True,
    ),
]


@pytest.mark.parametrize("case", PING_FAILURES, ids=ids(PING_FAILURES))
def test_failed_ping_aborts_with_the_client_failure_text(case, mock, workdir):
    if case.replica_secondary:
        mock.hello = replica_set_hello(mock.address)
    for command, reply in case.script.items():
        mock.on(command, reply)
    url = fill(case.url, mock)
    run = run_program(env={"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir)

    assert run.status == 2, run
    assert len(run.log) == 4 and run.log[:3] == echo(url.replace(SECRET, "***"), "old", "new"), run
    assert re.fullmatch(case.message.replace("{port}", str(mock.port)), run.log[3]), run
    run.assert_aborted(run.log[3])
    assert_no_secret(run)
    assert mock.commands("find") == [] and mock.commands("insert") == []
    if case.replica_secondary:
        assert mock.commands("ping") == []


def test_unreachable_server_aborts_after_the_selection_timeout(workdir):
    port = free_port()
    url = f"mongodb://127.0.0.1:{port}/?serverSelectionTimeoutMS=500"
    run = run_program(env={"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir)

    assert run.status == 2, run
    assert run.log[:3] == echo(url, "old", "new") and len(run.log) == 4, run
    types = "Single|ReplicaSet|ReplicaSetNoPrimary|ReplicaSetWithPrimary|Sharded|LoadBalanced|Unknown"
    pattern = (
        r"server selection error: server selection timeout, current topology: \{ Type: (" + types + r"),"
        r" Servers: \[\{ Addr: 127\.0\.0\.1:" + str(port) + r", Type: Unknown(, [^{}]*)? \}, \] \}"
    )
    assert re.fullmatch(pattern, run.log[3]), run
    run.assert_aborted(run.log[3])
    assert run.elapsed < 15, f"took {run.elapsed:.1f} s with a 0.5 s selection timeout"


def test_handshake_and_ping_declare_stable_api_version_1(mock, workdir):
    run = run_program(env={"MONGO_URL": mock.url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir)

    assert run.status == 0, run
    assert run.stdout == ""
    assert run.log == echo(mock.url, "old", "new") + EMPTY_MIGRATIONS
    assert mock.handshakes(), "the program never said hello"
    for request in mock.received:
        assert request.doc.get("apiVersion") == "1", request
        assert "apiStrict" not in request.doc and "apiDeprecationErrors" not in request.doc, request

    commands = [r for r in mock.received if r.name not in HANDSHAKE_COMMANDS]
    assert commands and commands[0].name == "ping", commands
    pings = mock.commands("ping")
    assert len(pings) == 1, pings
    ping = pings[0]
    assert next(iter(ping)) == "ping"
    assert type(ping["ping"]) is int and ping["ping"] == 1, "ping must be the 32-bit integer 1"
    assert ping["$db"] == "admin"


def test_start_against_ferretdb_runs_both_migrations(ferretdb, workdir):
    old, new = unique_name("old"), unique_name("new")
    ferretdb.client[old].create_collection("keys")
    run = run_program(env={"MONGO_URL": ferretdb.url, "DATABASE_OLD": old, "DATABASE_NEW": new}, cwd=workdir)

    assert run.status == 0, run
    assert run.stdout == ""
    assert run.log == echo(ferretdb.url, old, new) + EMPTY_MIGRATIONS
    assert run.report == []


def driver_counter_files():
    return {name for name in os.listdir("/dev/shm") if name.startswith("mongoc-")} if os.path.isdir("/dev/shm") else set()


def test_runs_leave_no_driver_files_behind(ferretdb, workdir):
    # The driver names a shared-memory segment after each process; a run that
    # ends without the driver's own cleanup must still not leave it behind,
    # or a later process with the same id gets a warning on standard error.
    # Only the runs' own names count: other processes on the machine come and go.
    # The segment is on here, as it is outside the tests.
    segment_on = {name: None for name in DRIVER_SEGMENT_OFF}
    aborted = run_program(env=segment_on, cwd=workdir)
    old = unique_name("old")
    ferretdb.client[old].create_collection("keys")
    migrated = run_program(
        env={
            "MONGO_URL": ferretdb.url,
            "DATABASE_OLD": old,
            "DATABASE_NEW": unique_name("new"),
            **segment_on,
        },
        cwd=workdir,
    )

    aborted.assert_aborted(MUST_BE_SET)
    assert migrated.status == 0, migrated
    assert driver_counter_files() & {f"mongoc-{aborted.pid}", f"mongoc-{migrated.pid}"} == set()


@pytest.mark.parametrize("hours,minutes", [(13, 45), (-9, -30)], ids=["east of UTC", "west of UTC"])
def test_log_lines_carry_local_time(hours, minutes, workdir):
    # Run.log rejects a stamp outside the run in the run's own zone.
    offset = datetime.timedelta(hours=hours, minutes=minutes)
    run = run_program(cwd=workdir, utc_offset=offset)

    run.assert_aborted(MUST_BE_SET)
    assert len(run.log) == 4


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\s*credit-migrate\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def configured_env(server):
    return {"MONGO_URL": server.url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_usage_and_does_nothing_else(flag, mock, workdir):
    run = run_program(env=configured_env(mock), cwd=workdir, args=[flag])

    assert run.status == 0, run
    assert run.stderr == []
    assert "usage" in run.stdout.lower()
    for name in ("MONGO_URL", "DATABASE_OLD", "DATABASE_NEW", ".env"):
        assert name in run.stdout, f"usage does not mention {name}"
    mock.settle()
    assert mock.connections == 0


def test_version_prints_the_version(mock, workdir):
    run = run_program(env=configured_env(mock), cwd=workdir, args=["--version"])

    assert run.status == 0, run
    assert run.stderr == []
    assert project_version() in run.stdout
    mock.settle()
    assert mock.connections == 0


SEE_HELP = "; see 'credit-migrate --help'"

REFUSED_ARGUMENTS = [
    # arguments, the one line on standard error
    (["--frobnicate"], 'credit-migrate: unexpected argument "--frobnicate"' + SEE_HELP),
    (["extra"], 'credit-migrate: unexpected argument "extra"' + SEE_HELP),
    (["-v"], 'credit-migrate: unexpected argument "-v"' + SEE_HELP),
    (["--help", "--frobnicate"], 'credit-migrate: unexpected argument "--frobnicate"' + SEE_HELP),
    (["--dry-run", "--dry-run=yes"], 'credit-migrate: unexpected argument "--dry-run=yes"' + SEE_HELP),
    (["--batch-size"], "credit-migrate: option --batch-size needs a value" + SEE_HELP),
    # An option in the place of a forgotten value must not run for real.
    (["--report", "--dry-run"], 'credit-migrate: option --report needs a value, not "--dry-run" '
     '(a value cannot start with "--")' + SEE_HELP),
    (["--batch-size", "5", "--batch-size", "6"], "credit-migrate: option --batch-size given twice" + SEE_HELP),
    (["--", "--dry-run"], 'credit-migrate: unexpected argument "--dry-run"' + SEE_HELP),
] + [
    (["--batch-size", value], f'credit-migrate: invalid batch size "{value}": '
     "must be a whole number from 1 to 100000" + SEE_HELP)
    for value in ["0", "100001", "-5", "+5", "3x", "", " 7", "1e3", "0x10", "99999999999999999999"]
] + [
    (["--batch-size=0"], 'credit-migrate: invalid batch size "0": '
     "must be a whole number from 1 to 100000" + SEE_HELP),
    # Control characters in an argument are escaped as in the log: no
    # second line, no terminal sequence, no carriage return.
    (["--bogus\x1b[31mRED\nSECOND"], 'credit-migrate: unexpected argument "--bogus\\x1b[31mRED\\nSECOND"' + SEE_HELP),
    (["--batch-size", "1\r2"], 'credit-migrate: invalid batch size "1\\r2": '
     "must be a whole number from 1 to 100000" + SEE_HELP),
    (["\u009b31m"], 'credit-migrate: unexpected argument "\\xc2\\x9b31m"' + SEE_HELP),
]


@pytest.mark.parametrize("args,line", REFUSED_ARGUMENTS, ids=lambda v: repr(v) if isinstance(v, list) else "")
def test_refused_argument_is_one_line_pointing_to_help(args, line, mock, workdir):
    run = run_program(env=configured_env(mock), cwd=workdir, args=args)

    assert run.status == 2, run
    assert run.stdout == ""
    assert run.stderr == [line]
    mock.settle()
    assert mock.connections == 0


@pytest.mark.parametrize(
    "args,shows",
    [
        (["--help", "--version"], "usage"),
        (["--version", "--help"], "usage"),
        (["--version", "--dry-run"], "version"),
        (["--batch-size", "10", "--version"], "version"),
        (["--dry-run", "-h"], "usage"),
    ],
    ids=" ".join,
)
def test_help_wins_over_version_and_both_over_run_options(args, shows, mock, workdir):
    run = run_program(env=configured_env(mock), cwd=workdir, args=args)

    assert run.status == 0, run
    assert run.stderr == []
    if shows == "usage":
        assert run.stdout.lower().startswith("usage: credit-migrate")
    else:
        assert run.stdout.startswith("credit-migrate " + project_version())
    mock.settle()
    assert mock.connections == 0
