// Placeholder minimiser: keeps the declared parameters and never moves them.
// Replaced by the real MIGRAD/SIMPLEX/HESSE implementation.
#include "TMinuit.h"

#include <vector>

struct TMinuit::Impl {
  FCN fcn = nullptr;
  std::vector<double> value, step;
};

TMinuit::TMinuit(Int_t) : fImpl(new Impl) {}
TMinuit::~TMinuit() = default;
void TMinuit::mnexcm(const char*, Double_t*, Int_t, Int_t& ierflg) { ierflg = 0; }
void TMinuit::mnparm(Int_t k, TString, Double_t value, Double_t step, Double_t,
                     Double_t, Int_t& ierflg) {
  if (static_cast<int>(fImpl->value.size()) <= k) {
    fImpl->value.resize(k + 1);
    fImpl->step.resize(k + 1);
  }
  fImpl->value[k] = value;
  fImpl->step[k] = step;
  ierflg = 0;
}
void TMinuit::SetFCN(FCN fcn) { fImpl->fcn = fcn; }
Int_t TMinuit::GetParameter(Int_t i, Double_t& value, Double_t& error) const {
  if (i < 0 || i >= static_cast<int>(fImpl->value.size())) return -1;
  value = fImpl->value[i];
  error = fImpl->step[i] > 0 ? fImpl->step[i] : 0;
  return fImpl->step[i] > 0 ? 1 : 0;
}
TMinuit::EStatus TMinuit::GetStatus() const { return kNotRun; }
Int_t TMinuit::GetNumberOfCalls() const { return 0; }
Double_t TMinuit::GetEDM() const { return 0; }
Double_t TMinuit::GetFmin() const { return 0; }
