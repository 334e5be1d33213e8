// The system's providers ask for their own PIN when they need one, and tell
// nothing of their tokens' counters: the prompt names no token.
#include "platform/pin_questions.h"

PinQuestions platform_pin_questions() { return {}; }
