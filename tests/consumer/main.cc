/*
 * Builds a GMFCorrector, corrects a vertical 100 VEM shower and reports it.
 */
#include <GMFTools.h>
#include <IoMorvex.h>

int main() {
  GMFCorrector gmf;
  Message(kInfo, "consumer", "vertical shower of 100 VEM -> %g VEM",
          gmf.CorrectSRef(0., 0., 100.));
  return 0;
}
