#include "base/duration_text.h"

#include <cmath>
#include <cstdio>

std::string DurationText(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // also NaN
  char text[32];
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.1fs", std::floor(seconds * 10) / 10);
    return text;
  }
  // Beyond any run's length, but keeps the conversion defined.
  if (seconds > 1e9) seconds = 1e9;
  long long whole = static_cast<long long>(seconds);
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%llds", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600,
                  whole / 60 % 60);
  }
  return text;
}
