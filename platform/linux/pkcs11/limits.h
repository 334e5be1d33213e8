// Bounds on what a module's answers may make the platform allocate or walk
// (value lengths, slot and object counts, signature sizes): a module is
// someone else's code, and a length it hands back is checked against these
// before it is used. Each bound goes here as a named constant with the
// reason for its size, well above what any real token reaches.
#pragma once

#include <cstddef>

namespace platform::limits {

// Buffer of each attribute in the first read of an object: ordinary
// certificates (1 to 2 KiB) and every flag, number, id and label fit, so an
// object costs one call; a larger value costs a size query and a read.
constexpr std::size_t FIRST_READ_BYTES = 8192;

// Any one attribute value (a certificate, a label, an id). Real certificates
// stay under 100 KiB even with long extension lists or post-quantum keys;
// 4 MiB leaves ample room and keeps a module's word from sizing gigabytes.
constexpr std::size_t ATTRIBUTE_BYTES = 4u << 20;

// All certificate values of one token together. 10,000 certificates of
// 2 KiB are 20 MiB; this stops a token of many huge values short of
// exhausting memory (the token is skipped).
constexpr std::size_t TOKEN_CERTIFICATE_BYTES = 256u << 20;

// Room for the first slot list: real modules have a handful of slots
// (OpenSC four per reader, SoftHSM2 one per token and a free one), so one
// call is enough and there is no size query before it.
constexpr std::size_t SLOTS_FIRST_TRY = 64;

// Slots of one module. Reader stacks offer a handful, HSMs a few hundred
// partitions; p11-kit's proxy of every module stays far below.
constexpr std::size_t SLOTS_PER_MODULE = 4096;

// Object handles one search may hand out, repeats included. The largest
// HSM partitions hold a few hundred thousand objects; a search that goes
// on past this is taken as one that never ends.
constexpr std::size_t OBJECTS_PER_SEARCH = 1000000;

// Handles asked for in one C_FindObjects call.
constexpr std::size_t SEARCH_BATCH = 1024;

// A signature (the modulus of an RSA key, twice a curve's order for ECDSA).
// RSA keys top out at 16384 bits (2048 bytes) on any token; the run's own
// buffer is smaller still, so a larger size is a module's error.
constexpr std::size_t SIGNATURE_BYTES = 2048;

}  // namespace platform::limits
