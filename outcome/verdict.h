// The answer in words on standard error: the certificate's health and the
// verdict line that ends every run. The JSON report gives the same words.
#pragma once

#include <string>
#include <vector>

#include "outcome/record.h"
#include "platform/reasons.h"

// One tested certificate's answer: its health lines, what to do next, and
// the verdict's sentence (the line after "verdict: "), each without the
// "signprobe: " of standard error and each with its reason. A what-next
// line has the reason of what it remedies.
struct TestVerdict {
    std::vector<Said> findings;
    std::vector<Said> next;
    Reason reason = Reason::unfinished;
    std::string words;
    // Which chain the certificate's chain findings speak of (its issuer and
    // the verifier's problem): standard error says them once per chain.
    std::string chain;
};
TestVerdict test_verdict(const RunRecord& run, const CertificateTest& test);

// The run's answer in one sentence: the one test's, a count of the tests
// that signed, or why nothing was tested (as its verdict line says it),
// with the reason of the whole run.
Said run_verdict(const RunRecord& run);
// What to do next about the run as a whole, before its verdict: for a store
// that holds no certificate, what kept the certificates away (a pcscd to
// start, the tokens a SIGNPROBE_TOKEN did not match), each with its reason.
std::vector<Said> run_next(const RunRecord& run);
inline std::string run_verdict_words(const RunRecord& run) { return run_verdict(run).words; }

void write_verdict(const RunRecord& run);
