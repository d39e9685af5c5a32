// The identity of a run: everything that decides the numbers of its
// pseudo-experiments (array, event list, the data tree's digest, window,
// zenith cut, seed, their number, and every option that changes a number).
// Partial files of pseudo-experiments carry it, with an end record that
// counts the records and holds the digest of their lines, so that a merge
// takes only complete, unedited files of the same run.
#ifndef MORVEX_ANALYSIS_IDENTITY_H
#define MORVEX_ANALYSIS_IDENTITY_H

#include <string>
#include <utility>
#include <vector>

#include "EnergyTools.h"
#include "Options.h"

namespace analysis {

// (field, value) pairs in a fixed order; values as text (numbers exact).
struct RunIdentity {
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of `field`, "" when absent.
  std::string Get(const std::string& field) const;
};

// The identity of a run with these (prepared) options and the library's
// class-level settings as ApplySettings made them. `dataDigest` is the
// SHA-256 of the data tree's files (DataTreeDigest).
RunIdentity IdentityOf(const Options& o, const std::string& dataDigest);
// SHA-256 over the event list, the weather files, the bad periods and the
// hexagon archives of the data folder (names, sizes and contents).
std::string DataTreeDigest(const Options& o);
// Lower-case hex SHA-256 of a text.
std::string Sha256Hex(const std::string& text);

// One record as a line of the library's pseudo-experiment format (without
// the newline), and its reading: every field present, flags 0 or 1, and,
// when `strict` (the checks of a merge), no flux infinite or negative (NaN
// marks a bin the unfolding could not fill). False with the field at fault
// in `error`.
std::string FormatRecord(const PseudoExperiment& pe);
bool ParseRecordLine(const std::string& line, PseudoExperiment& pe,
                     std::string& error, bool strict);

// The text of a partial file: the identity, the records in the library's
// format (ReadPseudoExperiments reads them) and the end record.
std::string PartialFileText(const RunIdentity& id,
                            const std::vector<PseudoExperiment>& records);

// What a partial file holds.
enum class PartialState { kMissing, kIncomplete, kComplete };
// Reads a partial file. kComplete when it has its end record and the count
// and digest agree; kIncomplete (the reason in `error`) for a file cut
// short or edited; kMissing when there is no file.
PartialState ReadPartialFile(const std::string& path, RunIdentity& id,
                             std::vector<PseudoExperiment>& records,
                             std::string& error);

// Reads the partial files of a merge and checks each against the run's
// identity: complete, every identity field equal, every record parsed.
// Then together they must hold each of the pseudo-experiments 0 .. n - 1
// exactly once. The records come back in index order. False, with a
// message naming the file and the field, otherwise.
bool ReadMergeFiles(const std::vector<std::string>& paths,
                    const RunIdentity& identity, int n,
                    std::vector<PseudoExperiment>& records, std::string& error);

}  // namespace analysis

#endif
