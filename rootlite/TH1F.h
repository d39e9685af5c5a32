// One-dimensional histogram with float contents.
//
// Bins are numbered 0 (underflow), 1 ... n, n+1 (overflow). Contents are
// stored as float: SetBinContent stores float(c), Fill(x, w) adds float(w)
// to a float sum, GetBinContent returns the stored value as a double.
#ifndef MORVEXTOOLS_ROOTLITE_TH1F_H
#define MORVEXTOOLS_ROOTLITE_TH1F_H

#include <string>
#include <vector>

#include "MorvexExport.h"
#include "Rtypes.h"

class MORVEX_EXPORT TH1F {
 public:
  // n equal bins from lo to hi (n <= 0 becomes 1).
  TH1F(const char* name, const char* title, Int_t n, Double_t lo, Double_t hi);
  ~TH1F() = default;
  TH1F(const TH1F&) = default;
  TH1F& operator=(const TH1F&) = default;

  // Re-bins with n+1 increasing edges; contents are reset to 0. Ignored
  // when n <= 0 or edges is null.
  void SetBins(Int_t n, const Double_t* edges);

  // Adds 1 (or w) to the bin of x; returns that bin number.
  Int_t Fill(Double_t x);
  Int_t Fill(Double_t x, Double_t w);

  // b < 0 reads bin 0, b > n+1 reads bin n+1.
  Double_t GetBinContent(Int_t b) const;
  // b < 0 or b > n+1 is ignored.
  void SetBinContent(Int_t b, Double_t c);

  // Bin of x: 0 if x < lo, n+1 if not (x < hi) (hi, +inf and NaN), else the
  // bin whose low edge is the last one <= x.
  Int_t FindBin(Double_t x) const;

  Int_t GetNbinsX() const { return fN; }
  Double_t GetBinLowEdge(Int_t b) const;
  Double_t GetBinUpEdge(Int_t b) const;
  const char* GetName() const { return fName.c_str(); }
  const char* GetTitle() const { return fTitle.c_str(); }
  // Resets every content to 0.
  void Reset();

 private:
  std::string fName;
  std::string fTitle;
  Int_t fN;
  Double_t fLo;
  Double_t fHi;
  std::vector<Double_t> fEdges;   // empty for equal bins
  std::vector<Float_t> fContent;  // n + 2 entries
};

#endif
