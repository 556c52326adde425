"""The connection string's secrets never show. Every way of starting and
failing that a test can drive runs with one distinctive password (whose
characters all need percent-encoding) and one distinctive
authMechanismProperties value, and no output may hold any piece of either,
as written or decoded: not the echo, not a failure text, not the usage text, not the run report,
not what a terminal is told of an incomplete configuration, not even when a
server quotes them back."""

import json
import re
from dataclasses import dataclass, field
from urllib.parse import quote

import pytest

from program import MUST_BE_SET, run_program
from raw_wire import Raw, op_msg, with_checksum
from servers import HANG_UP, command_error, cursor_reply, free_port
from terminal import run_on_terminal
from unanswered import leave_unanswered

PASSWORD = "S3cr#t/p@ss:w%rd"
ENCODED = quote(PASSWORD, safe="")  # S3cr%23t%2Fp%40ss%3Aw%25rd
PROPERTY = "SERVICE_NAME:Vault7Kq"
# Pieces of both secrets, as written and as decoded: none may show.
HIDDEN = ["S3cr", "p@ss", "p%40ss", "ss:w", "ss%3Aw", "w%rd", "w%25rd", "Vault7Kq"]

USER = f"alice:{ENCODED}"
OPTION = f"authMechanismProperties={PROPERTY}"
# PLAIN is one step that the scripted server can accept, so runs with these
# credentials get past the handshake.
PLAIN = f"authMechanism=PLAIN&authSource=%24external&{OPTION}"
PLAIN_ACCEPTED = {"conversationId": 1, "done": True, "payload": b"", "ok": 1}
# The scripted server, reached with credentials it accepts or refuses.
AS_PLAIN = f"mongodb://{USER}@{{addr}}/?{PLAIN}"
AS_SCRAM = f"mongodb://{USER}@{{addr}}/?serverSelectionTimeoutMS=2000&{OPTION}"
# Stands for a request that gets no reply, as an unacknowledged insert.
NO_REPLY = object()

KEYS = [{"key": "AB", "claims": 1}, {"key": "CD", "claims": 2}]


def keys_find(request):
    documents = KEYS if request.doc["find"] == "keys" else []
    return cursor_reply(f"old.{request.doc['find']}", documents)


@dataclass
class Scenario:
    name: str
    url: str  # {addr} is the scripted server, {free} a port nobody listens on
    status: int
    shows: str  # a text the output holds, proving the scenario took its path
    script: dict = field(default_factory=dict)  # command -> reply, for the scripted server
    args: tuple = ()
    dotenv: bool = False  # the configuration comes from .env instead


STARTUP = [
    Scenario("must be set", f"mongodb://{USER}@{{addr}}/?{OPTION}", 2, MUST_BE_SET),
    Scenario("unknown scheme", f"http://{USER}@{{addr}}/?{OPTION}", 2, "scheme must be"),
    Scenario("slash in the user name", f"mongodb://al/ice:{ENCODED}@{{addr}}/?{OPTION}", 2, "slash in username"),
    Scenario("colon in the password", f"mongodb://alice:x:{ENCODED}@{{addr}}/?{OPTION}", 2, "colon in password"),
    Scenario("slash in the password", f"mongodb://alice:x/{ENCODED}@{{addr}}/?{OPTION}", 2, "slash in password"),
    Scenario("the password not encoded", f"mongodb://alice:{PASSWORD}@{{addr}}/?{OPTION}", 2, "error parsing uri"),
    Scenario("second at sign", f"mongodb://{USER}@x@{{addr}}/?{OPTION}", 2, "unescaped @ sign"),
    Scenario("broken escape in the user name", f"mongodb://al%zz:{ENCODED}@{{addr}}/?{OPTION}", 2, "invalid username"),
    Scenario("broken escape after the password", f"mongodb://{USER}%zz@{{addr}}/?{OPTION}", 2, "invalid password"),
    Scenario("cut escape in the password", f"mongodb://alice:{ENCODED[:6]}@{{addr}}/?{OPTION}", 2, "invalid password"),
    Scenario("non-hex escape in the password", f"mongodb://alice:S3cr%G3{ENCODED[6:]}@{{addr}}/", 2, "invalid password"),
    Scenario("escape at the end of the password", f"mongodb://{USER}%@{{addr}}/?{OPTION}", 2, "invalid password"),
    Scenario("query without a slash", f"mongodb://{USER}@{{addr}}?{OPTION}", 2, "before the query"),
    Scenario("broken escape in the database", f"mongodb://{USER}@{{addr}}/old%zz?{OPTION}", 2, "invalid database"),
    Scenario("port not a number", f"mongodb://{USER}@127.0.0.1:27x17/?{OPTION}", 2, "port must be an integer"),
    Scenario("port out of range", f"mongodb://{USER}@127.0.0.1:65536/?{OPTION}", 2, "port must be in the range"),
    Scenario("no host", f"mongodb://{USER}@,/old?{OPTION}", 2, "at least 1 host"),
    Scenario(
        "direct connection to two hosts",
        f"mongodb://{USER}@{{addr}},127.0.0.1:1/?directConnection=true&{OPTION}",
        2,
        "direct connection cannot",
    ),
    Scenario("unacknowledged and journaled", f"mongodb://{USER}@{{addr}}/?w=0&journal=true&{OPTION}", 2, "w=0 and j=true"),
    Scenario("space in the host name", f"mongodb://{USER}@bad host/?{OPTION}", 2, 'parse "mongodb://alice:***@bad host/'),
    Scenario("option the driver refuses", f"mongodb://{USER}@{{addr}}/?tls=maybe&{OPTION}", 2, "error parsing uri"),
    Scenario(
        "mechanism that takes no password",
        f"mongodb://{USER}@{{addr}}/?authMechanism=MONGODB-X509&{OPTION}",
        2,
        "does not accept a password",
    ),
    Scenario(
        "unreachable server",
        f"mongodb://{USER}@127.0.0.1:{{free}}/?serverSelectionTimeoutMS=200&{OPTION}",
        2,
        "server selection error",
    ),
    Scenario(
        "credentials refused",
        AS_SCRAM,
        2,
        "(AuthenticationFailed) Authentication failed.",
        {"saslStart": command_error(18, "AuthenticationFailed", "Authentication failed.")},
    ),
    Scenario(
        "refusal that quotes the password",
        AS_SCRAM,
        2,
        "(AuthenticationFailed) bad password ***",
        {"saslStart": command_error(18, "AuthenticationFailed", f"bad password {PASSWORD}")},
    ),
    Scenario("hang-up in the handshake", AS_PLAIN, 2, "connection(", {"saslStart": HANG_UP}),
    Scenario(
        "ping refused, quoting both secrets",
        AS_PLAIN,
        2,
        "(Unauthorized) ",
        {
            "saslStart": PLAIN_ACCEPTED,
            "ping": command_error(13, "Unauthorized", f"no {PASSWORD} {ENCODED} {PROPERTY}"),
        },
    ),
    Scenario("hang-up on the ping", AS_PLAIN, 2, "connection(", {"saslStart": PLAIN_ACCEPTED, "ping": HANG_UP}),
]

MIGRATING = [
    Scenario("clean run", AS_PLAIN, 0, "Migrating 2 keys", {"saslStart": PLAIN_ACCEPTED, "find": keys_find}),
    Scenario(
        "clean run configured by .env",
        AS_PLAIN,
        0,
        "Migrating 2 keys",
        {"saslStart": PLAIN_ACCEPTED, "find": keys_find},
        dotenv=True,
    ),
    Scenario(
        "read refused, quoting the password",
        AS_PLAIN,
        3,
        "Failed to read keys, error: (Unauthorized) ",
        {"saslStart": PLAIN_ACCEPTED, "find": command_error(13, "Unauthorized", f"not for {PASSWORD}")},
    ),
    Scenario(
        "insert refused, quoting the password",
        AS_PLAIN,
        1,
        "Failed to migrate key, error: (Unauthorized) ",
        {"saslStart": PLAIN_ACCEPTED, "find": keys_find, "insert": command_error(13, "Unauthorized", f"{ENCODED}")},
    ),
    Scenario(
        "write error quoting the password",
        AS_PLAIN,
        1,
        "Failed to migrate key, error: write exception: write errors: [",
        {
            "saslStart": PLAIN_ACCEPTED,
            "find": keys_find,
            "insert": {"n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": f"dup {PASSWORD}"}], "ok": 1},
        },
    ),
    Scenario(
        "write-concern error quoting the password",
        AS_PLAIN,
        1,
        "Failed to migrate key, error: write exception: write concern error: (WriteConcernFailed) ",
        {
            "saslStart": PLAIN_ACCEPTED,
            "find": keys_find,
            "insert": {
                "n": 1,
                "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed", "errmsg": f"for {ENCODED}"},
                "ok": 1,
            },
        },
    ),
    Scenario(
        "hang-up on an insert",
        AS_PLAIN,
        1,
        "Failed to migrate key, error: connection(",
        {"saslStart": PLAIN_ACCEPTED, "find": keys_find, "insert": HANG_UP},
    ),
    Scenario(
        "unacknowledged writes",
        f"mongodb://{USER}@{{addr}}/?w=0&{PLAIN}",
        1,
        "Failed to migrate key, error: unacknowledged write",
        {"saslStart": PLAIN_ACCEPTED, "find": keys_find, "insert": NO_REPLY},
    ),
]

ARGUMENTS = [
    Scenario("--help", f"mongodb://{USER}@{{addr}}/?{OPTION}", 0, "MONGO_URL", args=("--help",)),
    Scenario(
        "a connection string as an argument",
        f"mongodb://{USER}@{{addr}}/?{OPTION}",
        2,
        "unexpected argument",
        args=(f"mongodb://{USER}@127.0.0.1:27017/?{OPTION}",),
    ),
    Scenario(
        "a connection string after --help",
        f"mongodb://{USER}@{{addr}}/?{OPTION}",
        2,
        "unexpected argument",
        args=("--help", f"mongodb://alice:{PASSWORD}@h/?{OPTION}"),
    ),
]

SCENARIOS = STARTUP + MIGRATING + ARGUMENTS


@pytest.mark.parametrize("case", SCENARIOS, ids=[case.name for case in SCENARIOS])
def test_no_secret_in_any_output(case, mock, workdir):
    for command, reply in case.script.items():
        if reply is NO_REPLY:
            leave_unanswered(mock, command)
        else:
            mock.on(command, reply)
    url = case.url.format(addr=mock.address, free=free_port())
    if case.dotenv:
        (workdir / ".env").write_text(f"MONGO_URL='{url}'\nDATABASE_OLD=old\nDATABASE_NEW=new\n")
        env = {}
    else:
        env = {"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}
        if case.shows == MUST_BE_SET:
            env["DATABASE_NEW"] = None
    # A run of its own also keeps its report, which must be as discreet.
    args = case.args or ("--report", "run.json")
    run = run_program(env=env, cwd=workdir, args=args, timeout=60)

    output = run.stdout + run.stderr_text
    assert run.status == case.status, run
    assert case.shows in output, run
    if not case.args:
        report = (workdir / "run.json").read_text()
        assert json.loads(report)["state"] != "running", report
        output += report
    for piece in HIDDEN:
        assert piece not in output, f"{piece!r} shows in:\n{output}"
    if not case.args:
        # The echo is there, masked, in the log and in the report.
        assert re.search(r"MONGO_URL: \S*:\*\*\*@", run.stderr_text), run
        assert re.search(r'"MONGO_URL" : "\S*:\*\*\*@', report), report


@pytest.mark.parametrize(
    "dotenv",
    [
        f"MONGO_URL='mongodb://{USER}@h/?{OPTION}'\nDATABASE_OLD=old\n{PASSWORD} is no entry\n",
        f"API_TOKEN='{PASSWORD}'\nOTHER={ENCODED}\nDATABASE_OLD=old\nDATABASE_NEW=new\n",
    ],
    ids=["ignored because of a line", "read, but MONGO_URL is missing"],
)
def test_no_secret_in_the_configuration_hints(dotenv, workdir):
    (workdir / ".env").write_text(dotenv)

    shown = run_on_terminal(env={}, cwd=workdir, args=("--report", "run.json"))
    logged = run_program(env={}, cwd=workdir)

    assert shown.status == logged.status == 2, (shown, logged)
    report = (workdir / "run.json").read_text()
    assert "The configuration is incomplete:" in shown.raw and json.loads(report)["configuration"]["hints"]
    assert logged.report[2] == "The configuration is incomplete:", logged
    for piece in HIDDEN:
        output = shown.raw + report + logged.stderr_text
        assert piece not in output, f"{piece!r} shows in:\n{output}"


# Passwords that are words of the program's own texts: each is masked where
# a server's text holds it, and nowhere else, so that the mask never tells
# the reader which word the password is.
WORD_PASSWORDS = ["took", "set", "up", "connection", "reply", "does", "e"]


@pytest.mark.parametrize("password", WORD_PASSWORDS)
def test_a_password_that_is_a_word_of_the_program_is_masked_only_in_server_texts(password, mock, workdir):
    url = f"mongodb://alice:{password}@{mock.address}/?authMechanism=PLAIN&authSource=%24external"
    mock.on("saslStart", PLAIN_ACCEPTED)
    refusal = command_error(13, "Unauthorized", f"not for {password} here")
    mock.on(
        "insert",
        Raw(lambda rid: with_checksum(op_msg({"ok": 1}, rid), 0x12345678)),
        refusal,
        lambda request: {"n": len(request.doc["documents"]), "ok": 1},
    )
    keys = [{"key": f"K{i}", "claims": 1} for i in range(3)]
    mock.on("find", lambda request: cursor_reply(f"old.{request.doc['find']}", keys if request.doc["find"] == "keys" else []))
    run = run_program(env={"MONGO_URL": url, "DATABASE_OLD": "old", "DATABASE_NEW": "new"}, cwd=workdir)

    assert run.status == 1, run
    guard = re.compile(
        r"Failed to migrate key, error: connection\(127\.0\.0\.1:\d+\[-\d+\]\) invalid reply: malformed reply: "
        r"checksum does not match \(outcome unknown: it may be stored\)"
    )
    server = f"(Unauthorized) not for {password} here".replace(password, "***")
    assert guard.fullmatch(run.log[4]), run.log
    assert run.log[5] == "Failed to migrate key, error: " + server, run.log

    # The connection's set-up outlasting its limit, in the program's words.
    leave_unanswered(mock, "saslStart")
    start = run_program(
        env={"MONGO_URL": url + "&connectTimeoutMS=300&serverSelectionTimeoutMS=3000", "DATABASE_OLD": "old",
             "DATABASE_NEW": "new"},
        cwd=workdir,
    )
    assert start.status == 2, start
    assert "connection set-up took longer than the connect timeout (300 ms)" in start.log[-1], start.log
