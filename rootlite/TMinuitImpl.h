// Internal state and algorithms of TMinuit. Only the TMinuit*.cc files
// include this header; it is not part of the minimiser's interface.
//
// Conventions inside the minimiser: x holds the variable parameters only
// (there are no limits, so internal and external values coincide); W is the
// inverse of the Hessian of the objective, so that the covariance matrix
// reported to the user is V = 2 W scaled by UP, and the Newton step is -W g.
#ifndef MORVEXTOOLS_ROOTLITE_TMINUITIMPL_H
#define MORVEXTOOLS_ROOTLITE_TMINUITIMPL_H

#include <Eigen/Dense>
#include <cfloat>
#include <string>
#include <vector>

#include "TMinuit.h"

namespace rootlite {

// Relative precision assumed for objective values, and the derived step
// scale used by the numerical derivatives (2 sqrt(eps)).
constexpr double kEps = 4. * DBL_EPSILON;
extern const double kEps2;

// First derivatives with their second-derivative estimates and the step
// sizes they were computed with, one entry per variable parameter.
struct Gradient {
  Eigen::VectorXd grd;
  Eigen::VectorXd g2;
  Eigen::VectorXd gstep;
};

// Settings of the numerical derivatives for one strategy level.
struct StrategySettings {
  int gradCycles;
  double gradStepTol;
  double gradTol;
  int hessCycles;
  double hessStepTol;
  double hessG2Tol;
};
StrategySettings SettingsFor(int strategy);

// Forces the symmetric matrix m to be positive definite by shifting its
// scaled diagonal; returns true when it had to change it.
bool MakePosDef(Eigen::MatrixXd& m);

}  // namespace rootlite

struct __attribute__((visibility("hidden"))) TMinuit::Impl {
  struct Param {
    bool defined = false;
    std::string name;
    double value = 0.;
    double step = 0.;   // step given to mnparm (<= 0: constant)
    double error = 0.;  // current error estimate (step before any fit)
    bool variable = false;
  };

  // Settings.
  FCN fcn = nullptr;
  int capacity = 25;
  double up = 1.;
  int strategy = 1;
  int printLevel = 1;
  bool warnings = true;
  std::vector<Param> params;

  // Settings of the command being executed.
  int maxCalls = 0;
  double tolerance = 0.;

  // Fit state. W belongs to the variables listed in vars at the time of
  // the fit; any mnparm clears it.
  std::vector<int> vars;
  bool hasMatrix = false;
  Eigen::MatrixXd W;
  double dcovar = 1.;
  double fmin = 0.;
  double edm = 0.;
  int nCalls = 0;
  // Quality of W as mnstat reports it (0 none, 1 approximate, 2 forced
  // positive definite, 3 accurate).
  int covStatus = 0;
  TMinuit::EStatus status = TMinuit::kNotRun;

  // MINOS results per parameter (index of params): errors on either side
  // (0 where not found) and the status GetMinosStatus reports.
  std::vector<double> minosUpper, minosLower;
  std::vector<int> minosStatus;

  // Buffers handed to the objective (one slot per possible parameter).
  std::vector<double> parBuffer;
  std::vector<double> gradBuffer;

  // --- parameters and objective (TMinuit.cc) ---
  void ClearFitState();
  void CollectVariables();
  Eigen::VectorXd CurrentPoint() const;
  Eigen::VectorXd CurrentErrors() const;
  // Stores x as the current values, and errors from W when withMatrix.
  void StorePoint(const Eigen::VectorXd& x, bool withMatrix);
  // Objective at x (values of the variable parameters); counts the call.
  // A NaN or -infinity value is returned as +infinity so that it never
  // looks better.
  double Eval(const Eigen::VectorXd& x);

  // --- MIGRAD (TMinuitMigrad.cc) ---
  TMinuit::EStatus Migrad(int callLimit);
  // Progress of MIGRAD's HESSE checks of a converged point.
  struct HesseChecks {
    int passes = 0;   // checks made so far
    int quality = 0;  // 3 accurate, 2 forced; 0 none since the last step
    bool mustIterate = false;  // the last check found no minimum: step first
  };
  // Once the iterations have converged (EDM e below the target): whether
  // MIGRAD may stop. Under strategy 2, and under strategy 1 while the
  // matrix still changes, HESSE recomputes g, w and e at x first; a point
  // that HESSE does not confirm sends the iterations on, up to three times.
  bool HesseConfirms(const Eigen::VectorXd& x, double f, rootlite::Gradient& g,
                     Eigen::MatrixXd& w, double& e, HesseChecks& checks);
  // Gradient from the error estimates, before any numerical derivative.
  rootlite::Gradient InitialGradient(const Eigen::VectorXd& errors) const;
  // Central-difference gradient at x (objective value fx), refining the
  // steps held in g; returns false when a derivative is not finite.
  bool NumericalGradient(const Eigen::VectorXd& x, double fx,
                         rootlite::Gradient& g);
  Eigen::MatrixXd DiagonalSeed(const rootlite::Gradient& g) const;

  // --- line search (TMinuitLineSearch.cc) ---
  struct LineResult {
    double lambda;
    double f;
  };
  LineResult LineSearch(const Eigen::VectorXd& x, const Eigen::VectorXd& dir,
                        double f0, double slope);

  // --- HESSE (TMinuitHesse.cc) ---
  // Full matrix of second derivatives at x (objective value f0); fills w
  // with its inverse and updates g. Returns false if the matrix had to be
  // forced positive definite or replaced by the diagonal estimate: x is
  // then not (yet) a minimum.
  bool Hesse(const Eigen::VectorXd& x, double f0, rootlite::Gradient& g,
             Eigen::MatrixXd& w);

  // --- SIMPLEX (TMinuitSimplex.cc) ---
  TMinuit::EStatus Simplex(int callLimit);

  // --- MINOS (TMinuitMinos.cc) ---
  // The fit state that MINOS returns to after each profile.
  struct Snapshot {
    std::vector<Param> params;
    std::vector<int> vars;
    bool hasMatrix;
    Eigen::MatrixXd W;
    double dcovar, fmin, edm;
    int covStatus;
    TMinuit::EStatus status;
  };
  Snapshot Save() const;
  void Restore(const Snapshot& s);
  // Runs MINOS on the parameters `which` (indices of params, variable ones)
  // with `budget` calls per parameter; returns false when a side was not
  // found or no minimum could be reached.
  bool Minos(const std::vector<int>& which, int budget);
  void ClearMinos();
};

#endif
