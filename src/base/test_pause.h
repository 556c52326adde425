// A seam for the end-to-end tests, which must act at moments they cannot
// otherwise see (a signal while the final report is being written): when
// the environment variable CREDIT_MIGRATE_TEST_PAUSE names a point, the
// process stops itself (SIGSTOP) the first time it reaches that point; the
// test sees it stopped, acts, and continues it (SIGCONT). Without the
// variable, or for any other point, nothing happens.
#ifndef CREDIT_MIGRATE_BASE_TEST_PAUSE_H_
#define CREDIT_MIGRATE_BASE_TEST_PAUSE_H_

// The points: "final report" (the final report's write, under the
// report's lock, before the file is replaced); "read ahead full" (a read
// running ahead has fetched a batch and finds no room to queue it).
void PauseIfTestAsks(const char* point);

#endif  // CREDIT_MIGRATE_BASE_TEST_PAUSE_H_
