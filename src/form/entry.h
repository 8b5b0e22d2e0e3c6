#ifndef SHEAFLINE_FORM_ENTRY_H_
#define SHEAFLINE_FORM_ENTRY_H_

// The form generator's entry: one call from the main function serves both
// runs of a job, the parent run that shows the form and the child run that
// the form starts.

#include <CLI/CLI.hpp>

#include "form/child_run.h"

namespace sheafline::form {

// Child run (the marker variable is set): see run_child_side; returns the job
// entry's result, or kInternalErrorStatus.
//
// Parent run: a command line that asks for help or the version prints the
// answer on standard output and returns 0; any other command line is left to
// the form. Otherwise shows the window built from `definition` on the main
// thread until the user closes it, then ends the process with exit status 0
// without returning (no destructor of the caller's runs, so threads that the
// caller left running cannot race one).
//
// `definition` must outlive the call; it is parsed (and so modified) by every
// validation and by the child run.
int run_form_generator(int argc, char** argv, CLI::App& definition, const JobEntry& job_entry);

}  // namespace sheafline::form

#endif  // SHEAFLINE_FORM_ENTRY_H_
