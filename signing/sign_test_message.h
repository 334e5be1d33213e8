// The test signature: key, PIN, SHA-1 of the test message, signature, dump.
#pragma once

#include <string>

#include "platform/shared/pin.h"
#include "platform/platform.h"
#include "signing/first_certificate.h"
#include "signing/test_message.h"

constexpr DWORD SIGNATURE_CAPACITY = 1000;

// The PIN is forgotten once it has been presented (PinSource keeps one that
// serves several tokens). False after a fatal step, whose lines are printed:
// the caller ends the run, or goes on to the next certificate.
bool sign_test_message(const FirstCertificate& first, PinSource& pin);
