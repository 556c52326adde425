"""How the tests, the benchmarks and the local server start a child: with
SIGINT, SIGHUP and SIGQUIT at their defaults. A parent started with them
ignored (under nohup, or with "&" in a script without job control) hands
that on through exec, and the program rightly keeps a signal that was
ignored at its start, so a test's outcome would hang on how the suite was
started. A caller that means a child to ignore one puts a prefix of its own
after this one."""

DEFAULT_SIGNALS = ("/usr/bin/env", "--default-signal=INT,HUP,QUIT", "--")


def with_default_signals(argv):
    """`argv` run with the three signals at their defaults (env execs it,
    so the child's process id is the one the caller sees)."""
    return [*DEFAULT_SIGNALS, *argv]
