// What the last opening of the store looked at, kept for the JSON report:
// taken when CertOpenStore ends, also when it fails (the store is then let
// go, the facts stay).
#pragma once

#include "platform/facts.h"

namespace platform {

struct Store;

void note_store_facts(const Store& store);
StoreFacts last_store_facts();

}  // namespace platform
