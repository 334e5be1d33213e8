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
    // A PIN with a NUL inside (only typed: the environment cannot carry
    // one), or longer than its buffer takes, is not presented: standard
    // error says so, and the step fails with an empty PIN and a refused
    // origin, which the platform presents to no token. A platform that is
    // not told the origin makes no step then.
    //
    // The PIN as given; empty once forgotten.
    const SecretBuffer& pin() const { return pin_; }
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
    void refuse(const char* why);
    bool keeps_pin() const;
    bool several_ = false;
    bool from_environment_ = false;
    // Each token's PIN step, in the order of the tokens.
    struct TokenPin {
        const void* token = nullptr;
        bool use = false;
        PinOrigin origin = PinOrigin::environment;
        SecretBuffer pin;  // a typed one; wiped by forget_all()
    };
    std::vector<TokenPin> tokens_;

    PinQuestions questions_;
    bool decided_ = false;
    bool use_pin_ = false;
    PinOrigin origin_ = PinOrigin::environment;
    SecretBuffer pin_;
};

enum class PromptAnswer { no_terminal, answered, too_long };

// Asks for the PIN once on the terminal with this prompt, without echo.
// While the echo is off, a signal that ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; Ctrl-C and Ctrl-Break on Windows) gives the terminal its
// settings back first and then ends it as it would have; ^Z gives them back
// before the stop, and the prompt is shown again without echo after fg.
// no_terminal when there is no terminal to ask on; too_long when the answer
// did not fit (the buffer is then wiped).
PromptAnswer prompt_pin(SecretBuffer& pin, const std::string& prompt);
