#pragma once

namespace mevo {

// Readies the process for a run, before anything else happens: standard
// input, output and error open (PrepareStandardStreams), and the two
// signals that a failed write raises held back, so that the write fails with
// its errno, which the run reports, instead of ending it: SIGPIPE for a
// reader that went away, SIGXFSZ for a write past RLIMIT_FSIZE (EFBIG,
// "file too large").
void PrepareProcess();

}  // namespace mevo
