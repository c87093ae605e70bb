#pragma once

class JobThread;
class PhoneWatch;
class ProgressForm;

// Starts the job, runs its progress dialog and waits for its thread; true when
// the job succeeded (its results may be read then), false after its error or
// a confirmed cancel, also one confirmed only after the job had finished (the
// flow then starts no further job). With a watch, the unplug of its phone ends the dialog
// at once and without a word (see PhoneWatch).
bool runFlowJob(JobThread& job, ProgressForm& form, PhoneWatch* watch = nullptr);

// For the last job of a flow that did not succeed: when the user confirmed the
// cancel only after the job had done its work, says so in a box. True then.
bool tellDoneBeforeCancel(const ProgressForm& form);
// The box that says so.
void showDoneBeforeCancel();
