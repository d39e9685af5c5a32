// The systematics step of the chain: the spectrum's data analysis repeated
// under each source the user gives a size (the energy scale, the fitted
// attenuation curve, the mean-efficiency parameters, the exposure, the
// objective of the spectrum fits), the shifts of the fitted parameters and
// of the unfolded flux of every bin, their sums in quadrature in the
// spectrum step's rows, and the table systematics_run<id>.dat.
#ifndef MORVEX_ANALYSIS_SYSTEMATICS_H
#define MORVEX_ANALYSIS_SYSTEMATICS_H

#include <string>
#include <vector>

#include "IoMorvex.h"
#include "Steps.h"
#include "Summary.h"

namespace analysis {

// Runs the step on the events as the spectrum step saw them (after the
// attenuation curve) and fills c.sum.systematics, the systematic columns of
// the spectrum rows and the step's record; writes the table.
void RunSystematics(Context& c, const std::vector<MorvexEvent>& events);

// The text of systematics_run<id>.dat: '#' lines naming the run, the
// sources and the columns, then one line per quantity: its key, the energy
// of a flux bin (EeV, 0 for a parameter), the nominal value, the signed
// shift of every move of every source that ran (up, then down; a one-sided
// source has the up column only; nan for a variation whose fit failed),
// then the total upward and downward uncertainty.
std::string SystematicsTableText(const Summary& s);

// The path of the table in the output folder.
std::string SystematicsTablePath(const Options& o);

}  // namespace analysis

#endif
