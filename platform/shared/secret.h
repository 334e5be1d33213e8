// Memory that holds a secret (a PIN): wiped in a way the optimiser keeps,
// and kept out of swap where the system allows.
#pragma once

#include <cstddef>
#include <string>

// Overwrites a secret in a way the optimiser keeps.
void wipe_secret(void* data, std::size_t length);
void wipe_secret(std::string& secret);

// Keeps the memory of a secret out of swap where the system allows; best
// effort.
void keep_in_memory(void* data, std::size_t length);
