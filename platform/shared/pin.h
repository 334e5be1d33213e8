// The PIN presented to the key's provider: where it comes from, how it is
// asked for, and how it is wiped. Built on both platforms; the stages use it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/pin_questions.h"
#include "platform/shared/secret.h"

// Why no PIN was presented, when none was: for the words on standard error.
enum class NoPin {
    given,              // a PIN was given (or the reader takes it)
    environment_empty,  // SIGNPROBE_PIN set but empty
    prompt_empty,       // the answer at the prompt was empty
    no_terminal,        // SIGNPROBE_PIN unset, and no terminal to ask on
};

class PinSource {
public:
    // Takes the PIN from SIGNPROBE_PIN (settings.h), never from the command
    // line; the questions are the platform's, asked before each PIN step.
    static PinSource from_environment(const PinQuestions& questions);

    // Whether a PIN step is made for this provider's key. Without
    // SIGNPROBE_PIN: on a token with a PIN pad nothing is asked (pin() is
    // empty: the reader takes it); else the PIN is asked once, on the
    // terminal and without echo, naming the token; an empty answer, or no
    // terminal, is no PIN. Not asked either for a locked PIN, whose step
    // then fails without presenting anything.
    bool use_pin(HCRYPTPROV provider);
    // The PIN as given; empty once forgotten.
    const std::string& pin() const { return pin_; }
    void forget_pin();
    // Once use_pin() said no: why.
    NoPin no_pin() const { return no_pin_; }

private:
    PinQuestions questions_;
    bool decided_ = false;
    bool use_pin_ = false;
    PinOrigin origin_ = PinOrigin::environment;
    std::string pin_;
    NoPin no_pin_ = NoPin::given;
};

// Asks for the PIN once on the terminal with this prompt, without echo.
// Returns false when there is no terminal to ask on.
bool prompt_pin(std::string& pin, const std::string& prompt);
