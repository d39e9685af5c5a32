// A minimal string, used to pass parameter names to the minimiser.
#ifndef MORVEXTOOLS_ROOTLITE_TSTRING_H
#define MORVEXTOOLS_ROOTLITE_TSTRING_H

#include <string>

#include "MorvexExport.h"

class MORVEX_EXPORT TString {
 public:
  TString() = default;
  TString(const char* s) : fData(s ? s : "") {}  // NOLINT: implicit by design
  TString(const std::string& s) : fData(s) {}    // NOLINT: implicit by design
  const char* Data() const { return fData.c_str(); }
  operator const char*() const { return fData.c_str(); }  // NOLINT

 private:
  std::string fData;
};

#endif
