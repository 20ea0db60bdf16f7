// Internal view of the Levenberg-Marquardt engine's process-wide state, for
// tests that check that no fit holds work vectors after a failure.
#ifndef TAVRIX_SAS_LEVENBERGMARQUARDT_H
#define TAVRIX_SAS_LEVENBERGMARQUARDT_H

namespace tavrix::sas {

// True while a fit holds the engine's work vectors (between an initialising
// call and the finishing, releasing or failing call).
bool engineHoldsWorkVectors();

} // namespace tavrix::sas

#endif
