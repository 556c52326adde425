// Durations as an operator reads them at a glance: "0.4s", "12s", "3m05s",
// "2h07m". Rounded down to what is shown; negative durations read as 0.
#ifndef CREDIT_MIGRATE_BASE_DURATION_TEXT_H_
#define CREDIT_MIGRATE_BASE_DURATION_TEXT_H_

#include <string>

std::string DurationText(double seconds);

#endif  // CREDIT_MIGRATE_BASE_DURATION_TEXT_H_
