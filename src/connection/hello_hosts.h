// The addresses a hello reply names (its "hosts", "passives" and
// "arbiters" entries, "me" and "primary"), checked before the driver reads
// them: it takes each for a string and parses it as a server's address
// without looking, and a value that is not one (a number, null, "", "[::1",
// "a:99999") crashes it or aborts the process, at start or from a monitor.
#ifndef CREDIT_MIGRATE_CONNECTION_HELLO_HOSTS_H_
#define CREDIT_MIGRATE_CONNECTION_HELLO_HOSTS_H_

#include <bson/bson.h>

#include "base/status.h"
#include "wire/command_reply.h"

// Ok when every address `hello` names is a string of the form host:port or
// host that the driver's own address parser takes, with a port of 1 to
// 65535; else a failure naming the first that is not. The driver's words
// about the address pass through `scrub`; the program's own never do.
Status CheckHelloAddresses(const bson_t& hello,
                           const Scrubber& scrub = nullptr);

#endif  // CREDIT_MIGRATE_CONNECTION_HELLO_HOSTS_H_
