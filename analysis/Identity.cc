// Run identity and the partial files of pseudo-experiments.
#include "Identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "SummaryJson.h"

namespace analysis {

namespace {

// ReadPartialFile compares whole lines with kHeader and kColumns, and cuts kIdentity and kEnd off
// by their array size, so the trailing space of those two is part of the format.
const char kHeader[] = "# morvex-analysis partial file";
const char kIdentity[] = "# identity ";
const char kColumns[] =
    "# index rawFitOk unfoldOk nRaw rawFlux... nFlux flux...";
const char kEnd[] = "# end ";

// Seventeen significant digits are enough for strtod to give back the same double, so a flux
// survives the trip through a partial file unchanged: 0.1 is written as 0.10000000000000001.
std::string Exact(double v) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// strtol skips leading blanks, which is how the separators between fields are passed over. p moves
// on only when a number was read; one too large for a long comes back clamped, so the callers
// check the range.
bool ReadLong(const char*& p, long& v) {
  char* end = nullptr;
  v = std::strtol(p, &end, 10);
  if (end == p) return false;
  p = end;
  return true;
}

// Reads a count and then that many values, leaving p behind the last one so that the next list can
// follow. The count is bounded before the resize, so a damaged line cannot ask for a huge
// allocation. On false, out may be partly filled.
bool ReadFluxes(const char*& p, const char* what, bool strict,
                std::vector<double>& out, std::string& error) {
  long n = 0;
  if (!ReadLong(p, n) || n < 0 || n > 100000) {
    error = std::string("the number of ") + what + " values";
    return false;
  }
  out.resize(static_cast<size_t>(n));
  for (long k = 0; k < n; ++k) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // No progress means that the line ended before the announced count or that the text is no
    // number; the next character is checked to refuse 1.5x. NaN passes the strict test below,
    // since v < 0 is false for it.
    if (end == p || (*end != ' ' && *end != '\0' && *end != '\r')) {
      error =
          std::string(what) + " value " + std::to_string(k) + " (not a number)";
      return false;
    }
    // NaN stands for a bin the unfolding could not fill.
    if (strict && (std::isinf(v) || v < 0)) {
      error = std::string(what) + " value " + std::to_string(k) + " (" +
              std::string(p, static_cast<size_t>(end - p)) +
              ": not a finite, non-negative flux)";
      return false;
    }
    out[static_cast<size_t>(k)] = v;
    p = end;
  }
  return true;
}

}  // namespace

std::string RunIdentity::Get(const std::string& field) const {
  for (const auto& [k, v] : fields)
    if (k == field) return v;
  return "";
}

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

std::string DataTreeDigest(const Options& o) {
  Options tree = o;
  // A merge run has this list and a shard run has none, yet both must reach the same digest.
  tree.merge.clear();
  const std::string data = WithSlash(o.dataDir);
  std::string text;
  for (const std::string& path : InputFilesOf(tree)) {
    // The UTC window that PrepareFolders may take from truth.txt enters the identity as utc_start
    // and utc_end instead.
    if (path == data + "truth.txt") continue;
    const InputFile f = DescribeFile(path);
    // Paths count relative to the data folder, so a copy of the tree elsewhere gives the same
    // digest: with /d/ as the folder, /d/weather/x becomes weather/x. The min keeps substr from
    // throwing on a path shorter than the folder's name.
    text += path.substr(std::min(path.size(), data.size())) + " " +
            std::to_string(f.size) + " " + f.sha256 + "\n";
  }
  return Sha256Hex(text);
}

// An option that changes the numbers needs a field here, or shards made with different values
// would merge. Adding one makes ReadMergeFiles refuse files written before it, as the field is
// missing there. The worker count and the shard's K/M are not fields, since shards of one run may
// differ in them.
RunIdentity IdentityOf(const Options& o, const std::string& dataDigest) {
  RunIdentity id;
  auto add = [&](const char* k, const std::string& v) {
    id.fields.emplace_back(k, v);
  };
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  add("array", o.arrayName);
  add("list", o.listName);
  add("data_sha256", dataDigest);
  add("utc_start", std::to_string(o.utcStart));
  add("utc_end", std::to_string(o.utcEnd));
  // A cut of 0 is written as the array's maximum, so it matches a run that names that angle.
  add("zenith_cut", Exact(o.thetaCut > 0 ? o.thetaCut : kThetaMax[o.array]));
  add("seed", std::to_string(o.seed));
  add("pseudo", std::to_string(o.pseudo));
  add("t5", std::to_string(o.t5));
  add("quality", std::to_string(o.quality));
  add("weather_corrections", flag(o.weatherCorr));
  add("gmf_corrections", flag(o.gmfCorr));
  add("energy_dependence", flag(o.energyDep));
  add("use_c", flag(o.useC));
  add("cic_min_size", Exact(o.cicMinSize));
  add("poisson_sample_size", flag(EnergySpectrum::PoissonSampleSize));
  // Enumerators are stored as integers, so renumbering them would change what existing files say.
  add("sampler", std::to_string(static_cast<int>(EnergySpectrum::Sampler)));
  add("spectrum_objective",
      std::to_string(static_cast<int>(EnergySpectrum::Objective)));
  add("multi_start", flag(EnergySpectrum::MultiStart));
  add("cic_fit_repeated_entry", flag(CICMaker::FitRepeatedEntry));
  // The spectrum's events: sorted by the attenuation-curve step when it
  // runs, and with the energies of its fitted curve when asked for.
  for (StepId used : Step(StepId::kSpectrum).uses)
    add((std::string(Step(used).name) + "_step").c_str(), flag(o.Wanted(used)));
  add("energy_curve", o.energyCurve);
  return id;
}

// Each list is preceded by its length, so an empty one is still readable: index 7, both flags
// true, raw fluxes 1.5 and 2 and no fluxes give "7 1 1 2 1.5 2 0".
std::string FormatRecord(const PseudoExperiment& pe) {
  std::string line = std::to_string(pe._Index) + (pe._RawFitOk ? " 1" : " 0") +
                     (pe._UnfoldOk ? " 1" : " 0");
  for (const std::vector<double>* v : {&pe._RawFlux, &pe._Flux}) {
    line += " " + std::to_string(v->size());
    for (double x : *v) line += " " + Exact(x);
  }
  return line;
}

bool ParseRecordLine(const std::string& line, PseudoExperiment& pe,
                     std::string& error, bool strict) {
  const char* p = line.c_str();
  long index = 0, rawOk = 0, unfoldOk = 0;
  // The upper bound is the largest 32-bit int, which keeps the cast to _Index below exact.
  if (!ReadLong(p, index) || index < 0 || index > 2147483647L) {
    error = "index";
    return false;
  }
  if (!ReadLong(p, rawOk) || rawOk < 0 || rawOk > 1) {
    error = "rawFitOk";
    return false;
  }
  if (!ReadLong(p, unfoldOk) || unfoldOk < 0 || unfoldOk > 1) {
    error = "unfoldOk";
    return false;
  }
  pe._Index = static_cast<int>(index);
  pe._RawFitOk = rawOk == 1;
  pe._UnfoldOk = unfoldOk == 1;
  // The order is that of FormatRecord: the first call leaves p at the count of the second list.
  if (!ReadFluxes(p, "rawFlux", strict, pe._RawFlux, error) ||
      !ReadFluxes(p, "flux", strict, pe._Flux, error))
    return false;
  while (*p == ' ' || *p == '\r') ++p;
  if (*p != '\0') {
    error = "the end of the record (more values than announced)";
    return false;
  }
  return true;
}

std::string PartialFileText(const RunIdentity& id,
                            const std::vector<PseudoExperiment>& records) {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [k, v] : id.fields)
    text.append(kIdentity).append(k).append(" ").append(v).append("\n");
  text += std::string(kColumns) + "\n";
  // The record lines are gathered apart because the end record's digest covers exactly these,
  // newlines included. With no records the file still ends in a valid "0 records" line.
  std::string lines;
  for (const PseudoExperiment& pe : records) lines += FormatRecord(pe) + "\n";
  text += lines;
  text += std::string(kEnd) + std::to_string(records.size()) + " records " +
          Sha256Hex(lines) + "\n";
  return text;
}

PartialState ReadPartialFile(const std::string& path, RunIdentity& id,
                             std::vector<PseudoExperiment>& records,
                             std::string& error) {
  // Both outputs start empty but may be partly filled when the result is not kComplete, so callers
  // should use them only after checking the state.
  id.fields.clear();
  records.clear();
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return PartialState::kMissing;
  }
  std::string line, lines, end;
  int n = 0;
  bool header = false;
  while (std::getline(in, line)) {
    ++n;
    if (n == 1) {
      header = line == kHeader;
      if (!header) break;
      continue;
    }
    // Not even a blank line may follow the end record.
    if (!end.empty()) {
      error = "line " + std::to_string(n) + ": text after the end record";
      return PartialState::kIncomplete;
    }
    if (StartsWith(line, kIdentity)) {
      // Only the first space splits, so a value may itself contain spaces: "seed 42" gives field
      // seed and value 42.
      const std::string rest = line.substr(sizeof kIdentity - 1);
      const size_t sp = rest.find(' ');
      id.fields.emplace_back(rest.substr(0, sp), sp == std::string::npos
                                                     ? ""
                                                     : rest.substr(sp + 1));
    } else if (StartsWith(line, kEnd)) {
      end = line.substr(sizeof kEnd - 1);
    } else if (line == kColumns) {
    } else {
      // Whatever is not one of the known lines must be a record, so a blank line or an unknown
      // comment fails at its index.
      PseudoExperiment pe;
      std::string field;
      if (!ParseRecordLine(line, pe, field, true)) {
        error = "line " + std::to_string(n) +
                ": the record does not parse: " + field;
        return PartialState::kIncomplete;
      }
      records.push_back(pe);
      // The line is hashed as read, not formatted again, so an edit that leaves the values equal
      // still changes the digest.
      lines += line + "\n";
    }
  }
  if (!header) {
    error = n == 0 ? "is empty (a run that did not finish)"
                   : "is not a partial file of morvex-analysis (no header)";
    return PartialState::kIncomplete;
  }
  if (end.empty()) {
    error = "has no end record (a run that did not finish)";
    return PartialState::kIncomplete;
  }
  // This text must keep the layout that PartialFileText writes after kEnd.
  const std::string expected =
      std::to_string(records.size()) + " records " + Sha256Hex(lines);
  if (end != expected) {
    error =
        "end record: the records do not match their count and digest "
        "(the file was changed after it was written)";
    return PartialState::kIncomplete;
  }
  return PartialState::kComplete;
}

bool ReadMergeFiles(const std::vector<std::string>& paths,
                    const RunIdentity& identity, int n,
                    std::vector<PseudoExperiment>& records,
                    std::string& error) {
  records.clear();
  for (const std::string& p : paths) {
    RunIdentity theirs;
    std::vector<PseudoExperiment> part;
    std::string why;
    if (ReadPartialFile(p, theirs, part, why) != PartialState::kComplete) {
      error = p;
      error.append(": ").append(why);
      return false;
    }
    for (const auto& [field, value] : identity.fields) {
      const std::string v = theirs.Get(field);
      if (v == value) continue;
      error = p;
      error.append(": field ").append(field).append(" is ");
      error.append(v.empty() ? "missing" : v).append(", this run has ");
      error.append(value).append(": not a shard of this run");
      return false;
    }
    records.insert(records.end(), part.begin(), part.end());
  }
  // The files may come in any order, and the count below relies on ascending indices.
  std::stable_sort(records.begin(), records.end(),
                   [](const PseudoExperiment& a, const PseudoExperiment& b) {
                     return a._Index < b._Index;
                   });
  int missing = 0, extra = 0;
  size_t k = 0;
  // Walks the expected indices and the sorted records together. With n = 4 and records 0, 1, 1, 3,
  // 5, the second 1 is extra, 2 is missing, and 5 is left over and added to extra after the loop:
  // 1 missing, 2 extra.
  for (int i = 0; i < n; ++i) {
    while (k < records.size() && records[k]._Index < i) ++extra, ++k;
    if (k < records.size() && records[k]._Index == i) {
      ++k;
      while (k < records.size() && records[k]._Index == i) ++extra, ++k;
    } else {
      ++missing;
    }
  }
  extra += static_cast<int>(records.size() - k);
  if (missing == 0 && extra == 0) return true;
  char buf[200];
  snprintf(buf, sizeof buf,
           "the partial files do not hold each of the %d pseudo-experiments "
           "exactly once: %d missing, %d duplicated or beyond --pseudo",
           n, missing, extra);
  error = buf;
  return false;
}

}  // namespace analysis
