// What the PIN source (platform/shared/pin.h) asks the platform about the
// token behind a provider, before a PIN is asked for and presented. Part of
// the seam: the platform below answers, and the run hands the answers to the
// PIN source (app/main.cpp).
#pragma once

#include <string>

#include "platform/platform.h"

// Where the PIN step's PIN comes from, as the platform is told before the
// PIN is presented: a PIN from the environment is never spent on a token's
// last try, one typed at a prompt that warned of it is. A refused PIN is one
// the PIN source will not present (a NUL inside, more than it takes): the
// step fails without a try spent, the PIN handed over being empty.
enum class PinOrigin { environment, prompt, prompt_warned_last_try, reader, refused };

// What the platform knows of the token a PIN is for, to ask for it.
struct PinTarget {
    std::string label;          // the token's own label: shown through printable_text()
    std::string told_apart_by;  // what tells it from a token with the same label, or empty
    bool reader = false;        // the PIN is entered on the reader's keypad
    bool locked = false;        // no PIN is taken: nothing is asked
    bool last_try = false;      // a wrong PIN locks it
};

struct PinQuestions {
    // False when the provider's token is not known. The PIN counters are
    // read only for a prompt that will be shown.
    bool (*describe)(HCRYPTPROV provider, bool for_prompt, PinTarget& target) = nullptr;
    void (*tell_origin)(HCRYPTPROV provider, PinOrigin origin) = nullptr;
    // Which token a provider's key is on, the same for every key of one
    // token; null when the platform cannot tell tokens apart.
    const void* (*token_of)(HCRYPTPROV provider) = nullptr;
    // Whether a key on a token that is logged in asks for the PIN at its own
    // signature, and so needs a PIN step of its own.
    bool (*needs_pin_again)(HCRYPTPROV provider) = nullptr;
};

// This platform's answers; a platform with none leaves both empty, and the
// prompt then names no token.
PinQuestions platform_pin_questions();
