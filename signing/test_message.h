// The message every test signature is made over: "abc". Its own header, as
// both the first certificate's report (which prints its first byte) and the
// signature use it.
#pragma once

#include "platform/platform.h"

inline constexpr BYTE TEST_MESSAGE[3] = {0x61, 0x62, 0x63};
