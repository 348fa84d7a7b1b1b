// One row of the benchmark table that scripts/bench gathers from every
// benchmark. Each benchmark prints its own lines as it likes and, for each
// figure that has a goal, one line
//
//   TABLE<TAB>work<TAB>figure<TAB>limit<TAB>ratio<TAB>goal<TAB>met
//
// where `limit` is what the best plain way of doing the same work took in
// the same run ("" where the goal is absolute), `ratio` is figure / limit
// (or limit / figure for rates, as `goal` says) and `met` is "yes" or "no".
#pragma once

#include <cstdio>
#include <string>

namespace pos::bench {

inline void tableRow(const std::string& work, const std::string& figure, const std::string& limit,
                     double ratio, const std::string& goal, bool met) {
  char r[32] = "";
  if (ratio > 0) std::snprintf(r, sizeof r, "%.2f", ratio);
  std::printf("TABLE\t%s\t%s\t%s\t%s\t%s\t%s\n", work.c_str(), figure.c_str(), limit.c_str(), r,
              goal.c_str(), met ? "yes" : "no");
  std::fflush(stdout);
}

// "1.23 s", "45.6 ms", "12.3 MiB", "18,400/s" and the like.
inline std::string format(const char* spec, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, spec, value);
  return buf;
}

}  // namespace pos::bench
