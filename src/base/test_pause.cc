#include "base/test_pause.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

void PauseIfTestAsks(const char* point) {
  static std::atomic<bool> paused{false};
  static const char* const asked = std::getenv("CREDIT_MIGRATE_TEST_PAUSE");
  if (asked == nullptr || std::strcmp(asked, point) != 0) return;
  if (paused.exchange(true)) return;
  kill(getpid(), SIGSTOP);
}
