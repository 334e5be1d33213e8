// Reading and printing a certificate's key-provider information.
#pragma once

#include "platform/platform.h"

constexpr DWORD KEY_PROV_INFO_CAPACITY = 500;

// Reads into the one shared buffer; the record stays valid until the next
// read. Null when the read fails (the reason is in GetLastError).
const CRYPT_KEY_PROV_INFO* read_key_prov_info(PCCERT_CONTEXT certificate);

void print_key_prov_info(const CRYPT_KEY_PROV_INFO* record);
void print_key_prov_info_error();
