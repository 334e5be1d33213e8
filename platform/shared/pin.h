// The PIN presented to the key's provider: where it comes from, how it is
// asked for, and how it is wiped. Built on both platforms; the stages use it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/pin_questions.h"
#include "platform/shared/secret.h"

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

    // For a run that tests several certificates (--all): each token is
    // asked for its PIN at most once, and a token that had its PIN step
    // gets none again (its session is logged in, or its PIN was refused),
    // but for a key that asks for the PIN at its own signature on a token
    // that PIN logged in, which is given the same PIN;
    // SIGNPROBE_PIN is presented once to each token, and kept until
    // forget_all(). Where the platform cannot tell tokens apart, the one
    // PIN serves every key.
    void serve_several_tokens() { several_ = true; }
    void forget_all();

private:
    bool keeps_pin() const;
    bool several_ = false;
    bool from_environment_ = false;
    // Each token's PIN step, in the order of the tokens.
    struct TokenPin {
        const void* token = nullptr;
        bool use = false;
        PinOrigin origin = PinOrigin::environment;
        std::string pin;  // a typed one; wiped by forget_all()
    };
    std::vector<TokenPin> tokens_;
    PinQuestions questions_;
    bool decided_ = false;
    bool use_pin_ = false;
    PinOrigin origin_ = PinOrigin::environment;
    std::string pin_;
};

// Asks for the PIN once on the terminal with this prompt, without echo.
// Returns false when there is no terminal to ask on.
bool prompt_pin(std::string& pin, const std::string& prompt);
