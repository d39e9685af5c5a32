#include "TH1F.h"

#include <algorithm>
#include <cmath>

TH1F::TH1F(const char* name, const char* title, Int_t n, Double_t lo,
           Double_t hi)
    : fName(name ? name : ""),
      fTitle(title ? title : ""),
      fN(n <= 0 ? 1 : n),
      fLo(lo),
      fHi(hi),
      fContent(fN + 2, 0.f) {}

void TH1F::SetBins(Int_t n, const Double_t* edges) {
  // Without edges to read the binning stays as it is.
  if (n <= 0 || !edges) return;
  fN = n;
  fEdges.assign(edges, edges + fN + 1);
  fLo = fEdges.front();
  fHi = fEdges.back();
  fContent.assign(fN + 2, 0.f);
}

Int_t TH1F::FindBin(Double_t x) const {
  if (x < fLo) return 0;
  if (!(x < fHi)) return fN + 1;
  if (fEdges.empty()) {
    const Int_t b = 1 + static_cast<Int_t>(fN * (x - fLo) / (fHi - fLo));
    return std::min(b, fN);
  }
  // Low edge inclusive: the bin opened by the last edge <= x. Bisection
  // keeps lo <= x < hi for the edges it visits, so the result stays within
  // 1 ... n even for edges that are not increasing.
  Int_t lo = 0, hi = fN;
  while (hi - lo > 1) {
    const Int_t mid = lo + (hi - lo) / 2;
    if (x < fEdges[mid]) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return lo + 1;
}

Int_t TH1F::Fill(Double_t x) { return Fill(x, 1.); }

Int_t TH1F::Fill(Double_t x, Double_t w) {
  const Int_t b = FindBin(x);
  fContent[b] += static_cast<Float_t>(w);
  return b;
}

Double_t TH1F::GetBinContent(Int_t b) const {
  b = std::max(0, std::min(b, fN + 1));
  return static_cast<Double_t>(fContent[b]);
}

void TH1F::SetBinContent(Int_t b, Double_t c) {
  if (b < 0 || b > fN + 1) return;
  fContent[b] = static_cast<Float_t>(c);
}

Double_t TH1F::GetBinLowEdge(Int_t b) const {
  if (!fEdges.empty() && b >= 1 && b <= fN + 1) return fEdges[b - 1];
  return fLo + (b - 1) * (fHi - fLo) / fN;
}

Double_t TH1F::GetBinUpEdge(Int_t b) const { return GetBinLowEdge(b + 1); }

void TH1F::Reset() { std::fill(fContent.begin(), fContent.end(), 0.f); }
