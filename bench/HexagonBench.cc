// Loading and exposure of ten years of hexagon data.
//
// Writes ten years of regular-array minute samples in monthly archives
// (about 5.3 million records) and infill hourly samples in yearly archives,
// then measures in one run:
//  - the HexagonData constructor against, for each array, the bzip2 program
//    decompressing the same archives into a numeric line sort
//    (`bzip2 -dc ... | LC_ALL=C sort -n --parallel=1 > /dev/null`, the two
//    programs started directly and connected by a pipe); target <= 1.2x;
//  - Exposure over the ten years (one lookup per minute) against a plain
//    loop summing as many samples; target <= 5x. The exposure is checked
//    against the plain coarse-to-fine search of every minute.
//
// Usage: HexagonBench [years]   (default 10)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HexagonTools.h"
#include "IoMorvex.h"
#include "TuvoUtil.h"

namespace {

using benchsupport::Clock;
using benchsupport::Seconds;

// GPS second of 2004-01-01 00:00:00 UTC (13 leap seconds then).
constexpr uint32_t kGPSStart = 1072915200u - morvex::kGPSEpoch + 13u;
// Years of archives: 10, or the first argument (a smaller quick run).
int gYears = 10;

// Archives of one array, in the order the library lists them.
std::vector<std::string> Archives(const std::string& dir, const char* prefix) {
  std::vector<std::string> paths;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix, strlen(prefix)) == 0)
      paths.push_back(dir + e->d_name);
  }
  closedir(d);
  return paths;
}

// Writes the bad periods and the archives; returns the number of regular
// records.
size_t WriteData(const std::string& root) {
  srand(12345);
  // Bad periods: a few hundred, of minutes to a day.
  std::string regularBad, infillBad;
  for (int k = 0; k < 400; ++k) {
    const uint32_t start =
        1072915200u + static_cast<uint32_t>(rand() % (gYears * 31557600));
    const uint32_t end = start + 60 + static_cast<uint32_t>(rand() % 86400);
    char line[200];
    snprintf(line, sizeof line, "%u 0 0 0 0 0 0 0 %u 0 0 0 0 0 0 0\n", start,
             end);
    (k % 2 ? regularBad : infillBad) += line;
  }
  benchsupport::WriteText(root + "bad/BadPeriods_010104_300915.dat",
                          regularBad);
  benchsupport::WriteText(root + "bad/InfillBadPeriods_010808_300915.dat",
                          infillBad);

  // Regular: one record per minute, monthly archives (30.44 days each).
  size_t records = 0;
  const uint32_t minutes = static_cast<uint32_t>(gYears * 365.25 * 1440);
  const uint32_t perMonth = minutes / (gYears * 12) + 1;
  for (int month = 0; month < gYears * 12; ++month) {
    std::string text;
    text.reserve(perMonth * 28);
    char line[100];
    for (uint32_t m = month * perMonth;
         m < std::min(minutes, (month + 1) * perMonth); ++m) {
      const int count = 1200 + static_cast<int>((m / 1440) % 400) - rand() % 8;
      const int n = m % 16 == 0
                        ? snprintf(line, sizeof line, "%u %d.5 %d 0.97\n",
                                   kGPSStart + 60 * m, count, rand() % 20)
                        : snprintf(line, sizeof line, "%u %d %d 0.97\n",
                                   kGPSStart + 60 * m, count, rand() % 20);
      text.append(line, n);
      ++records;
    }
    char name[64];
    snprintf(name, sizeof name, "HexagonsMn_%04d_%02d.out.bz2",
             2004 + month / 12, month % 12 + 1);
    benchsupport::WriteBz2(root + "regular/" + name, text);
  }
  // Infill: one record per hour, yearly archives.
  for (int year = 0; year < gYears; ++year) {
    std::string text;
    char line[100];
    for (uint32_t h = year * 8766; h < (year + 1) * 8766u; ++h) {
      text.append(line,
                  snprintf(line, sizeof line, "%u 3 %d\n", kGPSStart + 3600 * h,
                           40 + static_cast<int>(h % 24)));
    }
    char name[64];
    snprintf(name, sizeof name, "Infill_HexagonsHr_%04d.bz2", 2004 + year);
    benchsupport::WriteBz2(root + "infill/" + name, text);
  }
  return records;
}

// bzip2 -dc <archives> | LC_ALL=C sort -n --parallel=1 > /dev/null
double Pipeline(const std::vector<std::string>& archives) {
  using benchsupport::kDevNull;
  using benchsupport::kInherit;
  const auto start = Clock::now();
  std::vector<std::string> bzip2{"bzip2", "-dc"};
  bzip2.insert(bzip2.end(), archives.begin(), archives.end());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) benchsupport::Fail("cannot open a pipe");
  const pid_t bz = benchsupport::Start(bzip2, kInherit, fds[1]);
  const pid_t sorter = benchsupport::Start({"sort", "-n", "--parallel=1"},
                                           fds[0], kDevNull, {"LC_ALL=C"});
  close(fds[0]);
  close(fds[1]);
  const bool bzOk = benchsupport::Succeeded(bz);
  const bool sortOk = benchsupport::Succeeded(sorter);
  if (!bzOk || !sortOk) benchsupport::Fail("pipeline failed");
  return Seconds(start);
}

// The exposure sum by the plain coarse-to-fine search of every minute.
double PlainSearchExposure(const HexagonData& d, ENUMARRAY array,
                           uint32_t start, uint32_t end) {
  const auto& t = d._UTCTime[array];
  const auto& a = d._HexArea[array];
  const size_t n = t.size();
  double s = 0.;
  for (uint64_t u = start; u <= end; u += 60) {
    size_t i;
    if (u < t[0]) {
      i = 0;
    } else if (u > t[n - 1]) {
      i = n - 1;
    } else {
      size_t b = 0;
      for (int step = kMagIndexHexagons[array]; step >= 10; step /= 10)
        while (b + step < n && t[b + step] < u) b += step;
      i = 0;
      for (size_t k = b; k + 1 < n; ++k)
        if (t[k] <= u && u <= t[k + 1]) {
          i = k;
          break;
        }
    }
    double v;
    if (i == 0 || i >= n - 1 || t[i + 1] == t[i]) {
      v = a[i];
    } else {
      const double x = static_cast<double>(static_cast<uint32_t>(u) - t[i]) /
                       static_cast<double>(t[i + 1] - t[i]);
      v = a[i + 1] * x + (1 - x) * a[i];
    }
    s = s + v * 60;
  }
  const double sn = std::sin(kThetaMax[array] * 0.017453292519943295);
  return sn * sn * morvex::kPi * s * 3.168808781402895e-8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gYears = std::max(1, atoi(argv[1]));
  const std::string root = benchsupport::MakeTempDir(
      "morvex-bench", {"bad", "regular", "infill", "scratch"});
  gBadPeriodDir = root + "bad/";
  gHexagonDir = root + "regular/";
  gHexagonT3CorDir = root + "infill/";
  gScratchDir = root + "scratch/";

  printf("writing %d years of archives into %s ...\n", gYears, root.c_str());
  fflush(stdout);
  const size_t records = WriteData(root);
  printf("%zu regular records in monthly archives\n", records);

  const auto regular = Archives(gHexagonDir, "HexagonsMn_");
  const auto infill = Archives(gHexagonT3CorDir, "Infill_HexagonsHr_");

  double pipeBest = 1e30, ctorBest = 1e30;
  std::unique_ptr<HexagonData> data;
  for (int round = 0; round < 2; ++round) {
    pipeBest = std::min(pipeBest, Pipeline(infill) + Pipeline(regular));
    data.reset();
    const auto start = Clock::now();
    data = std::make_unique<HexagonData>();
    ctorBest = std::min(ctorBest, Seconds(start));
  }

  // Exposure over the years against a plain loop over as many samples.
  const auto& t = data->_UTCTime[kRegular];
  const auto& area = data->_HexArea[kRegular];
  const uint32_t first = t.front(), last = t.back();
  const size_t lookups = (static_cast<size_t>(last) - first) / 60 + 1;
  double expBest = 1e30, loopBest = 1e30, exposure = 0.;
  volatile double sink = 0.;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    exposure = data->Exposure(kRegular, first, last);
    expBest = std::min(expBest, Seconds(start));
    start = Clock::now();
    double s = 0.;
    const size_t n = area.size();
    for (size_t k = 0, i = 0; k < lookups; ++k) {
      s = s + area[i] * 60;
      if (++i == n) i = 0;
    }
    sink = s;
    loopBest = std::min(loopBest, Seconds(start));
  }
  (void)sink;
  const double reference = PlainSearchExposure(*data, kRegular, first, last);

  printf("\n%zu regular and %zu infill samples loaded\n", t.size(),
         data->_UTCTime[kInfill].size());
  printf("constructor                          %8.3f s\n", ctorBest);
  printf("bzip2 -dc | sort -n, both arrays     %8.3f s\n", pipeBest);
  printf("  ratio %.3f (target <= 1.2)\n", ctorBest / pipeBest);
  printf("Exposure, %zu minute lookups     %8.4f s\n", lookups, expBest);
  printf("plain loop over %zu samples      %8.4f s\n", lookups, loopBest);
  printf("  ratio %.3f (target <= 5)\n", expBest / loopBest);
  printf("exposure %.17g km^2 sr yr, plain search %.17g: %s\n", exposure,
         reference, exposure == reference ? "identical" : "DIFFERENT");

  data.reset();
  benchsupport::RemoveTree(root);
  return exposure == reference ? 0 : 1;
}
