// Basic type names of the histogram and minimiser layer.
#ifndef MORVEXTOOLS_ROOTLITE_RTYPES_H
#define MORVEXTOOLS_ROOTLITE_RTYPES_H

typedef int Int_t;
typedef double Double_t;
typedef float Float_t;
typedef bool Bool_t;

#endif
