// The names of the platform's error codes, for the JSON report: the codes
// the CryptoAPI and the smart-card layer give, as winerror.h names them.
#pragma once

#include <cstdint>

// The code's name ("SCARD_W_WRONG_CHV"), or null for a code not in the table.
const char* code_name(std::uint32_t code);
