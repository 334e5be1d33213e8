// The PIN presented to the key's provider: where it comes from, how it is
// asked for, and how it is wiped. Built on both platforms; the stages use it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/pin_questions.h"
#include "platform/shared/secret.h"

// Why no PIN was presented, when none was: for the words on standard error.
enum class NoPin {
    given,              // a PIN was given (or the reader takes it)
    environment_empty,  // SIGNPROBE_PIN set but empty
    prompt_empty,       // the answer at the prompt was empty
    no_terminal,        // SIGNPROBE_PIN unset, and no terminal to ask on
    stdin_empty,        // --pin-stdin: the first line of standard input was empty, or there was none
    refused_earlier,    // --all: the token refused it at an earlier certificate
};

class PinSource {
public:
    // Takes the PIN from SIGNPROBE_PIN (settings.h), never from the command
    // line; the questions are the platform's, asked before each PIN step.
    // With --pin-stdin, SIGNPROBE_PIN is taken and wiped but not used: the
    // PIN is the first line of standard input, read at the first PIN step
    // and then served as SIGNPROBE_PIN would be; where standard input is a
    // terminal, it is asked for there as without the option, without echo.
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
    // Once use_pin() said no: why.
    NoPin no_pin() const { return answer_; }

    // For a run that tests several certificates (--all): each token is
    // asked for its PIN at most once, and a token that had its PIN step
    // gets none again (its session is logged in, or its PIN was refused),
    // but for a key that asks for the PIN at its own signature on a token
    // that PIN logged in, which is given the same PIN;
    // SIGNPROBE_PIN is presented once to each token, and kept until
    // forget_all(). Where the platform cannot tell tokens apart, the one
    // PIN serves every key.
    void serve_several_tokens() { several_ = true; }
    // How the PIN step that use_pin() allowed ended: a token that refused
    // its PIN is not given it again, not even for a key that asks again.
    void note_outcome(bool accepted);
    void forget_all();

private:
    void refuse(const char* why);
    bool keeps_pin() const;
    void read_standard_input();
    bool several_ = false;
    bool from_environment_ = false;  // SIGNPROBE_PIN's, or standard input's: one PIN for every token
    bool stdin_pending_ = false;     // --pin-stdin, not read yet
    // Each token's PIN step, in the order of the tokens.
    struct TokenPin {
        const void* token = nullptr;
        bool use = false;
        PinOrigin origin = PinOrigin::environment;
        SecretBuffer pin;             // a typed one; wiped by forget_all()
        NoPin no_pin = NoPin::given;  // why nothing was presented, when use is false
        bool refused = false;         // its PIN step failed
    };
    std::vector<TokenPin> tokens_;
    std::size_t current_ = static_cast<std::size_t>(-1);  // the token of the last use_pin()

    PinQuestions questions_;
    bool decided_ = false;
    bool use_pin_ = false;
    PinOrigin origin_ = PinOrigin::environment;
    SecretBuffer pin_;
    NoPin no_pin_ = NoPin::given;
    NoPin answer_ = NoPin::given;  // no_pin()'s, for the last use_pin()
};

// Gives the terminal its settings back where a prompt turned its echo off:
// for a run that ends while the prompt waits.
void give_terminal_back();

enum class PromptAnswer { no_terminal, answered, too_long };

// Asks for the PIN once on the terminal with this prompt, without echo.
// While the echo is off, a signal that ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; Ctrl-C and Ctrl-Break on Windows) gives the terminal its
// settings back first and then ends it as it would have; ^Z gives them back
// before the stop, and the prompt is shown again without echo after fg.
// no_terminal when there is no terminal to ask on; too_long when the answer
// did not fit (the buffer is then wiped).
PromptAnswer prompt_pin(SecretBuffer& pin, const std::string& prompt);
