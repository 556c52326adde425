// Descriptors 0, 1 and 2 mean standard input, output and error only if they
// are open when the program starts. A parent may close them (`2>&-`), and the
// next file or socket opened would then take that number: the log would be
// written into a database connection. Likewise a reader of the log that goes
// away (`| head`) must not end the migration with SIGPIPE.
#ifndef CREDIT_MIGRATE_CONFIG_STANDARD_STREAMS_H_
#define CREDIT_MIGRATE_CONFIG_STANDARD_STREAMS_H_

// Reopens each of descriptors 0, 1 and 2 that is closed on /dev/null, and
// ignores SIGPIPE, so that a write to a closed pipe fails with EPIPE instead.
// Call first in main, before anything opens a file or a socket.
void GuardStandardStreams();

#endif  // CREDIT_MIGRATE_CONFIG_STANDARD_STREAMS_H_
