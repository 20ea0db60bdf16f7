// The library's GSL error reporting: GSL's default handler aborts the
// process, which a host program must never suffer from a library call.
#ifndef TAVRIX_SAS_GSLMAIN_H
#define TAVRIX_SAS_GSLMAIN_H

namespace tavrix::sas {

// Reports "<file>:<line> <reason> <gsl_errno>" (no line end) through the message callback and
// returns, so the failing GSL function returns its result to its caller.
void reportGslError(const char *reason, const char *file, int line, int gslErrno);

// Installs reportGslError as GSL's error handler for the lifetime of the
// object and puts the previous handler back afterwards, so that a host's own
// GSL handler survives the call. GSL's handler is process-wide, so this is
// for one thread at a time only; the analysis does not use it (it calls the
// status-returning GSL functions, which never reach the handler).
class GslErrorReporting {
public:
    GslErrorReporting();
    ~GslErrorReporting();
    GslErrorReporting(const GslErrorReporting &) = delete;
    GslErrorReporting &operator=(const GslErrorReporting &) = delete;

private:
    void (*previous_)(const char *, const char *, int, int);
};

} // namespace tavrix::sas

#endif
