// The listing of every certificate in the store.
#pragma once

#include "platform/platform.h"

constexpr DWORD NAME_CAPACITY = 100;

void list_certificates(HCERTSTORE store, WCHAR* name_buffer);
