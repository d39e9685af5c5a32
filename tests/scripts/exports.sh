#!/bin/bash
# The shared library exports its public interface and nothing else: the
# classes, functions and variables of the installed headers are in its
# dynamic symbol table, the internal helpers, the minimiser's internals and
# the Eigen code it instantiates are not.
# Usage: exports.sh <libMorvexTools.so> <work folder>
set -euo pipefail
lib=$1 work=$2
mkdir -p "$work"
nm -D --defined-only -C "$lib" > "$work/symbols.txt"
fail=0
for public in 'Message(ENUMMESS, char const\*, char const\*, ...)' \
              'IoMorvex::IoMorvex(' 'EnergySpectrum::Unfold(bool)' \
              'TMinuit::mnexcm(' 'morvex::MakeTempFolder(' \
              'morvex::UTCToGPS(unsigned int)' ' gOutputDir' \
              'EnergySpectrum::PoissonSampleSize'; do
  if ! grep -e "$public" "$work/symbols.txt" > /dev/null; then
    echo "FAIL: not exported: $public"
    fail=1
  fi
done
for internal in 'morvex::RemoveTree(' 'morvex::AtofColumn(' \
                'morvex::Bunzip2File(' 'morvex::flux::' 'rootlite::' \
                'TMinuit::Impl' 'Eigen::'; do
  if grep -F -e "$internal" "$work/symbols.txt" > "$work/found.txt"; then
    echo "FAIL: exported, but internal: $internal"
    head -3 "$work/found.txt"
    fail=1
  fi
done
exit $fail
