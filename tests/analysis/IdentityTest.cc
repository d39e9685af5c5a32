// Run identity, partial files and the checks of a merge.
#include "Identity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.h"

namespace analysis {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The fields not set here keep the defaults of Options, and two calls with the same seed give
// equal identities as long as the class-level settings of EnergySpectrum do not change between
// them.
RunIdentity Identity(unsigned seed = 3) {
  Options o;
  o.listName = "events_regular";
  o.utcStart = 1000;
  o.utcEnd = 2000;
  o.seed = seed;
  // Matches the four records of Records(0, 4) and the total of 4 passed to ReadMergeFiles below.
  o.pseudo = 4;
  // The data checksum is a placeholder with the length of a SHA-256 in hexadecimal, 64 digits, so
  // no data file is needed.
  return IdentityOf(o, std::string(64, 'a'));
}

// Gives the records with indices first to last - 1, so Records(0, 2) and Records(2, 4) together
// cover 0 to 3 without overlap.
std::vector<PseudoExperiment> Records(int first, int last) {
  std::vector<PseudoExperiment> r;
  for (int i = first; i < last; ++i) {
    PseudoExperiment pe;
    pe._Index = i;
    pe._RawFitOk = true;
    // Index 2 stands for a failed unfolding: its _Flux stays as constructed, while its raw flux is
    // filled like the others.
    pe._UnfoldOk = i != 2;
    // 0.1 and 1/3 have no exact binary form, so they come back unchanged only if enough digits are
    // written.
    pe._RawFlux = {1.5e-3 * (i + 1), 0.1, 1. / 3.};
    if (pe._UnfoldOk)
      pe._Flux = {2e-3, std::numeric_limits<double>::quiet_NaN(), 0.};
    r.push_back(pe);
  }
  return r;
}

TEST(RunIdentity, HoldsEveryNumberChangingSetting) {
  const RunIdentity id = Identity();
  for (const char* field :
       {"array", "list", "data_sha256", "utc_start", "utc_end", "zenith_cut",
        "seed", "pseudo", "t5", "quality", "weather_corrections",
        "gmf_corrections", "energy_dependence", "use_c", "cic_min_size",
        "poisson_sample_size", "sampler", "cic_step", "energy_curve"})
    EXPECT_FALSE(id.Get(field).empty()) << field;
  EXPECT_EQ(id.Get("zenith_cut"), "60");  // the array's largest angle for 0
  EXPECT_EQ(Identity(4).Get("seed"), "4");
  // The library's class-level settings of the pseudo-experiments count too.
  EnergySpectrum::Sampler = kBinned;
  // id was taken before the assignment, so it still holds the earlier sampler; only an identity
  // built afterwards sees kBinned.
  const std::string binned = Identity().Get("sampler");
  EXPECT_NE(binned, id.Get("sampler"));
}

TEST(RunIdentity, Sha256OfAKnownText) {
  // sha256sum of "abc" (FIPS 180-2's example).
  EXPECT_EQ(Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PartialFile, RoundTripIsExactAndReadableByTheLibrary) {
  TempDir dir;
  const std::vector<PseudoExperiment> records = Records(0, 4);
  WriteFile(dir / "p.txt", PartialFileText(Identity(), records));
  RunIdentity id;
  std::vector<PseudoExperiment> back;
  std::string error;
  ASSERT_EQ(ReadPartialFile(dir / "p.txt", id, back, error),
            PartialState::kComplete)
      << error;
  EXPECT_EQ(id.fields, Identity().fields);
  ASSERT_EQ(back.size(), records.size());
  for (size_t k = 0; k < back.size(); ++k) {
    // Compared as text because _Flux holds a NaN, which is unequal even to itself.
    EXPECT_EQ(FormatRecord(back[k]), FormatRecord(records[k]));
    EXPECT_EQ(back[k]._RawFlux[2], 1. / 3.);
  }
  // The library's own reader skips the identity and the end record.
  std::vector<PseudoExperiment> library;
  ASSERT_TRUE(ReadPseudoExperiments(dir / "p.txt", library));
  EXPECT_EQ(library.size(), records.size());
}

TEST(PartialFile, IncompleteOrEditedFilesAreRecognised) {
  TempDir dir;
  const std::string good = PartialFileText(Identity(), Records(0, 4));
  const std::string lastRecord = FormatRecord(Records(3, 4)[0]);
  // Changes the first occurrence only. If the text is not found, std::string::replace throws, so a
  // change of number format cannot turn a case into an unedited file.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  // An edit is caught in one of two ways. An infinite or negative flux is refused by its own
  // value, at index 1 of _RawFlux; nan, 1e300 and cleared fit flags are reported through the end
  // record instead. The cut inside a record keeps just the first five characters of record 3.
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"cut before the end record", good.substr(0, good.rfind("# end")),
       "no end record"},
      {"cut inside a record", good.substr(0, good.find(lastRecord) + 5),
       "does not parse"},
      {"a flux set to nan", replaced("0.10000000000000001", "nan"),
       "end record"},
      {"a flux set to 1e300", replaced("0.10000000000000001", "1e300"),
       "end record"},
      {"a flux set to inf", replaced("0.10000000000000001", "inf"),
       "rawFlux value 1"},
      {"a flux set to -5", replaced("0.10000000000000001", "-5"),
       "rawFlux value 1"},
      {"every fit flag set to 0", replaced("0 1 1 3", "0 0 0 3"), "end record"},
      {"not a partial file", "0 1 1 1 0.5 1 0.5\n", "no header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "p.txt", c.text);
    RunIdentity id;
    std::vector<PseudoExperiment> back;
    std::string error;
    EXPECT_EQ(ReadPartialFile(dir / "p.txt", id, back, error),
              PartialState::kIncomplete);
    // Every case returns the same state, so the message is what shows that the intended check
    // refused the file.
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  RunIdentity id;
  std::vector<PseudoExperiment> back;
  std::string error;
  // A file that does not exist is told apart from one that exists but cannot be used.
  EXPECT_EQ(ReadPartialFile(dir / "none.txt", id, back, error),
            PartialState::kMissing);
}

TEST(Merge, TakesTheShardsOfThisRunInIndexOrder) {
  TempDir dir;
  // The shard with the higher indices is also passed first, so the order of the result cannot come
  // from the order of the arguments.
  WriteFile(dir / "b.txt", PartialFileText(Identity(), Records(2, 4)));
  WriteFile(dir / "a.txt", PartialFileText(Identity(), Records(0, 2)));
  std::vector<PseudoExperiment> merged;
  std::string error;
  ASSERT_TRUE(ReadMergeFiles({dir / "b.txt", dir / "a.txt"}, Identity(), 4,
                             merged, error))
      << error;
  ASSERT_EQ(merged.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(merged[static_cast<size_t>(i)]._Index, i);
  // a.txt alone holds indices 0 and 1 of the 4 expected, which leaves 2 missing.
  EXPECT_FALSE(ReadMergeFiles({dir / "a.txt"}, Identity(), 4, merged, error));
  EXPECT_NE(error.find("2 missing"), std::string::npos) << error;
  // All four indices are present here, so the repeated 0 and 1 are the sole reason for the
  // refusal.
  EXPECT_FALSE(ReadMergeFiles({dir / "a.txt", dir / "a.txt", dir / "b.txt"},
                              Identity(), 4, merged, error));
  EXPECT_NE(error.find("2 duplicated"), std::string::npos) << error;
}

TEST(Merge, RefusesAnotherRunNamingTheFileAndTheField) {
  TempDir dir;
  struct Case {
    const char* field;
    const char* value;
  };
  const Case cases[] = {{"seed", "4"},        {"array", "infill"},
                        {"data_sha256", "b"}, {"utc_end", "3000"},
                        {"zenith_cut", "40"}, {"use_c", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    RunIdentity other = Identity();
    // Alters one field of the second shard. A name absent from the identity would leave both
    // shards equal, and the expected refusal would not come.
    for (auto& [k, v] : other.fields)
      if (k == c.field) v = c.value;
    WriteFile(dir / "a.txt", PartialFileText(Identity(), Records(0, 2)));
    // The two shards cover 0 to 3 completely, so the merge can fail only on the altered field.
    WriteFile(dir / "b.txt", PartialFileText(other, Records(2, 4)));
    std::vector<PseudoExperiment> merged;
    std::string error;
    EXPECT_FALSE(ReadMergeFiles({dir / "a.txt", dir / "b.txt"}, Identity(), 4,
                                merged, error));
    EXPECT_NE(error.find(dir / "b.txt"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("field ") + c.field), std::string::npos)
        << error;
  }
}

}  // namespace
}  // namespace analysis
