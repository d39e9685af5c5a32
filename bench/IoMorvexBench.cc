// Event-list reader against the bzip2 program.
//
// Writes a synthetic event list of 1,000,000 lines (50 columns each, values
// of the kinds a reconstruction writes), compressed with libbz2, and a
// ten-year hourly weather series (or takes a given list and weather folder),
// then times in the same run
//   - the IoMorvex constructor on that list with 1, 4 and 8 decompression
//     threads (decompression, reading, selection, corrections and energy),
//   - `bzip2 -dc` and `lbzip2 -dc -n 1|4|8` (Debian's lbzip2, the reference
//     of a parallel decompressor) of the same archive to /dev/null, the
//     programs started directly (posix_spawnp, no shell),
// and prints the times and their ratios. Targets: 1 thread at most 1.05 x
// bzip2; 8 threads at most 0.2 x bzip2 and within 1.3 x lbzip2 -n 8. The
// peak resident size is printed too: the list is streamed, so it should stay
// near the event vector plus the weather series.
//
// Usage: IoMorvexBench [lines] [repetitions]   (defaults 1000000 and 2; the
//        best time of the repetitions is kept for each)
//        IoMorvexBench --list EVENTLIST-DIR NAME WEATHER-DIR [repetitions]
//        (the list EVENTLIST-DIR/NAME.bz2, e.g. of a simulated tree)
#include <bzlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "IoMorvex.h"

namespace {

using benchsupport::Clock;
using benchsupport::Fail;
using benchsupport::Seconds;

constexpr unsigned kWeatherStart = 1072915200u;  // 2004-01-01 00:00:00 UTC
constexpr unsigned kHoursInTenYears = 87672;

// Compresses text handed over piece by piece into a bzip2 file.
class Bz2Writer {
 public:
  explicit Bz2Writer(const std::string& path) : fPath(path) {
    fFile = fopen(path.c_str(), "wb");
    if (!fFile) Fail("cannot write " + path);
    int error = BZ_OK;
    fBz = BZ2_bzWriteOpen(&error, fFile, 9, 0, 0);
    if (error != BZ_OK) Fail("cannot compress " + path);
    fBuffer.reserve(1 << 20);
  }
  void Append(const char* text, size_t n) {
    fBuffer.append(text, n);
    if (fBuffer.size() >= (1 << 20)) Flush();
  }
  void Close() {
    Flush();
    int error = BZ_OK;
    BZ2_bzWriteClose(&error, fBz, 0, nullptr, nullptr);
    if (error != BZ_OK || fclose(fFile) != 0) Fail("cannot write " + fPath);
  }
  size_t Written() const { return fTotal; }

 private:
  void Flush() {
    int error = BZ_OK;
    BZ2_bzWrite(&error, fBz, fBuffer.data(), static_cast<int>(fBuffer.size()));
    if (error != BZ_OK) Fail("cannot compress " + fPath);
    fTotal += fBuffer.size();
    fBuffer.clear();
  }
  std::string fPath;
  FILE* fFile = nullptr;
  BZFILE* fBz = nullptr;
  std::string fBuffer;
  size_t fTotal = 0;
};

// One line of 50 columns. Columns the reader uses carry plausible values:
// zenith angle, azimuth, time, shower size and its error, the T5 gate and
// quantities, the flag; the others are numbers of the same kinds.
int FormatLine(char* out, size_t size, std::mt19937_64& rng, unsigned long id) {
  std::uniform_real_distribution<double> u(0., 1.);
  const double theta =
      std::acos(std::sqrt(1. - 0.8 * u(rng))) * 57.29577951308232;
  const double phi = -180. + 360. * u(rng);
  const unsigned utc =
      kWeatherStart +
      static_cast<unsigned>(u(rng) * (kHoursInTenYears - 24.) * 3600.);
  const double s1000 = 3. * std::pow(1. - u(rng), -1. / 1.3);  // power law
  const int gate = u(rng) < 0.9 ? 1 : 0;
  const int t5a = static_cast<int>(u(rng) * 11);
  const int t5b = static_cast<int>(u(rng) * 4);
  const int flag = u(rng) < 0.95 ? 1 : 0;
  int n =
      snprintf(out, size,
               "%lu %d %.4f %.4f %.3f %.3f %.2f %u %d %d %.5f %.4f %.4f "
               "%.3f %.3f",
               id, static_cast<int>(u(rng) * 5), theta, phi, u(rng) * 2,
               u(rng) * 2, 1400. * u(rng), utc, static_cast<int>(u(rng) * 30),
               static_cast<int>(u(rng) * 1000), u(rng), s1000,
               0.1 * s1000 + 0.5, 3. + u(rng), 0.1 * u(rng));
  for (int c = 15; c < 21; ++c)
    n += snprintf(out + n, size - n, " %.4f", 1000. * u(rng) - 500.);
  n += snprintf(out + n, size - n, " %d", gate);
  for (int c = 22; c < 38; ++c) {
    if (c % 3)
      n += snprintf(out + n, size - n, " %.5g", 100. * u(rng));
    else
      n += snprintf(out + n, size - n, " %d", static_cast<int>(u(rng) * 100));
  }
  n += snprintf(out + n, size - n, " %.4f %d %.3f %.3f %d %d", 0.2 * s1000,
                static_cast<int>(u(rng) * 50), u(rng), u(rng), t5a, t5b);
  for (int c = 44; c < 47; ++c)
    n += snprintf(out + n, size - n, " %.3e", u(rng) * 1e4);
  n += snprintf(out + n, size - n, " %d %.2f %d\n", flag, u(rng) * 90,
                static_cast<int>(u(rng) * 9));
  return n;
}

size_t WriteList(const std::string& path, long lines) {
  std::mt19937_64 rng(20240611);
  Bz2Writer out(path);
  char line[2048];
  for (long i = 0; i < lines; ++i) {
    const int n = FormatLine(line, sizeof line, rng, 100000000000ul + i * 7);
    out.Append(line, static_cast<size_t>(n));
  }
  out.Close();
  return out.Written();
}

void WriteWeather(const std::string& dir) {
  std::string coeffs = "862.0 1.055\n";
  char line[160];
  for (int a = 0; a < 2; ++a)
    for (int k = 0; k < 5; ++k) {
      snprintf(line, sizeof line, "%g %g %g\n", -0.001 - 0.0002 * k,
               -0.5 + 0.05 * k, -0.2 + 0.02 * k);
      coeffs += line;
    }
  benchsupport::WriteText(dir + "WeatherCoeffs.dat", coeffs);

  std::string series;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0., 1.);
  for (unsigned h = 0; h < kHoursInTenYears; ++h) {
    const double day = 2. * morvex::kPi * (h % 24) / 24.;
    const double year = 2. * morvex::kPi * h / 8766.;
    const double p = 862. + 4. * std::sin(year) + 1.5 * std::sin(day) + u(rng);
    const double rhoDaily = 1.055 + 0.03 * std::sin(year);
    const double rho = rhoDaily + 0.01 * std::sin(day) + 0.002 * u(rng);
    const unsigned quality = u(rng) < 0.97 ? 0 : u(rng) < 0.5 ? 5 : 20;
    snprintf(line, sizeof line, "%u %.2f %.2f %.5f %.5f %.2f %.2f %u %u\n",
             kWeatherStart + 3600u * h, 15. + 10. * std::sin(day), p, rho,
             rhoDaily, 60. * u(rng), 5. * u(rng), quality, 0u);
    series += line;
  }
  benchsupport::WriteText(dir + "utctprh.dat", series);
}

// Runs `program -dc [extra] archive` with its standard output on
// /dev/null (started directly, no shell); returns the wall time, or -1
// when the program is not there or fails.
double TimeProgram(const std::vector<std::string>& command,
                   const std::string& archive) {
  std::vector<std::string> args = command;
  args.push_back(archive);
  const Clock::time_point start = Clock::now();
  const pid_t pid =
      benchsupport::Start(args, benchsupport::kInherit, benchsupport::kDevNull);
  const bool ok = pid > 0 && benchsupport::Succeeded(pid);
  const double seconds = Seconds(start);
  return ok ? seconds : -1.;
}

void Quiet(ENUMMESS, const char*, const char*) {}

double TimeReader(const std::string& name, unsigned threads, int& selected) {
  IoMorvex::DecompressionThreads = threads;
  SetMessageHandler(Quiet);
  SetProgressTerminalOnly(true);
  const Clock::time_point start = Clock::now();
  IoMorvex reader(name, 0);
  const double seconds = Seconds(start);
  SetMessageHandler(nullptr);
  selected = reader._NEvents;
  return seconds;
}

// The best of `repetitions` runs of `f`.
template <class F>
double Best(int repetitions, F f) {
  double best = 1e300;
  for (int r = 0; r < repetitions; ++r) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // IoMorvexBench [lines] [repetitions], or
  // IoMorvexBench --list EVENTLIST-DIR NAME WEATHER-DIR [repetitions]
  const bool given = argc > 1 && std::string(argv[1]) == "--list";
  if (given && argc < 5) Fail("usage: --list EVENTLIST-DIR NAME WEATHER-DIR");
  const long lines = !given && argc > 1 ? atol(argv[1]) : 1000000;
  const int repetitions =
      given ? (argc > 5 ? atoi(argv[5]) : 2) : (argc > 2 ? atoi(argv[2]) : 2);
  const std::string dir =
      benchsupport::MakeTempDir("morvex-bench", {"scratch/"});
  gScratchDir = dir + "scratch/";
  std::string name = "bench_list";
  if (given) {
    gEventListDir = std::string(argv[2]) + "/";
    name = argv[3];
    gWeatherDir = std::string(argv[4]) + "/";
  } else {
    gEventListDir = dir;
    gWeatherDir = dir;
    printf("writing %ld lines and %u hourly weather records in %s ...\n", lines,
           kHoursInTenYears, dir.c_str());
    fflush(stdout);
    const size_t textBytes = WriteList(dir + name + ".bz2", lines);
    WriteWeather(dir);
    printf("list: %.1f MB of text\n", static_cast<double>(textBytes) / 1e6);
  }
  const std::string archive = gEventListDir + name + ".bz2";
  struct stat st;
  if (stat(archive.c_str(), &st) != 0) Fail("no archive " + archive);
  printf("archive %s: %.1f MB compressed\n", archive.c_str(),
         static_cast<double>(st.st_size) / 1e6);
  fflush(stdout);

  IoMorvex::Array = kRegular;
  // Everything is measured in this one run, so that the ratios compare
  // like with like on a shared machine.
  const unsigned threadCounts[] = {1, 4, 8};
  double reader[3], lbzip2[3];
  int selected = 0;
  const double bzip2 = Best(repetitions, [&] {
    return TimeProgram({"bzip2", "-dc"}, archive);
  });
  for (int k = 0; k < 3; ++k) {
    const std::string n = std::to_string(threadCounts[k]);
    reader[k] = Best(repetitions, [&] {
      return TimeReader(name, threadCounts[k], selected);
    });
    lbzip2[k] = Best(repetitions, [&] {
      return TimeProgram({"lbzip2", "-dc", "-n", n}, archive);
    });
  }
  IoMorvex::DecompressionThreads = 0;
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);

  printf("\n%d selected events; best of %d runs each\n", selected, repetitions);
  printf("bzip2 -dc > /dev/null          %7.3f s\n", bzip2);
  for (int k = 0; k < 3; ++k) {
    printf("reader, %u thread%s               %7.3f s  %5.3f x bzip2",
           threadCounts[k], threadCounts[k] > 1 ? "s" : " ", reader[k],
           reader[k] / bzip2);
    if (lbzip2[k] > 0)
      printf("  %5.3f x lbzip2 -n %u (%.3f s)", reader[k] / lbzip2[k],
             threadCounts[k], lbzip2[k]);
    printf("\n");
  }
  if (lbzip2[0] < 0) printf("(lbzip2 not found: apt-get install lbzip2)\n");
  printf(
      "targets: 1 thread <= 1.05 x bzip2; 8 threads <= 0.2 x bzip2 and "
      "<= 1.3 x lbzip2 -n 8\n");
  printf("peak resident size:            %7.1f MB  (event vector %.1f MB)\n",
         static_cast<double>(usage.ru_maxrss) / 1024.,
         static_cast<double>(selected * sizeof(MorvexEvent)) / 1e6);

  benchsupport::RemoveTree(dir);
  return 0;
}
